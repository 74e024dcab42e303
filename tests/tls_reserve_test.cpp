// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The library loads however much of the dynamic loader's static TLS reserve
// other modules have taken, and reloading it beside such a module uses none
// of the reserve up.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/library_loader.h"

namespace {

const std::string kLibrary = NIMBREL_LIBRARY_PATH;
const std::string kFillerDirectory = NIMBREL_FILLER_DIRECTORY;
const std::vector<int> kFillerSizes = {4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8};

std::string Filler(int bytes) {
    return kFillerDirectory + "/libnimbrel_tls_filler_" + std::to_string(bytes) + ".so";
}

void* LoadFiller(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void UseTheLibrary(const LibraryApi& api) {
    api.threadStackPush("in a full process");
    EXPECT_EQ(api.threadStackPeek(), "[0] in a full process");
    api.threadMapSet(1, "kept");
    EXPECT_EQ(api.threadMapGet(1), "kept");
    EXPECT_NE(api.messageGet(), nullptr);
    api.globalMapSet(1, "global");
    EXPECT_EQ(api.globalMapGet(1), "global");
}

TEST(StaticTlsReserve, TheLibraryLoadsWhenOtherModulesHaveTakenAllOfIt) {
    // Largest first, each as often as it fits, until not even the smallest does.
    std::vector<void*> fillers;
    for (const int bytes : kFillerSizes) {
        if (void* filler = LoadFiller(Filler(bytes))) {
            fillers.push_back(filler);
        }
    }
    void* probe = LoadFiller(kFillerDirectory + "/libnimbrel_tls_probe.so");
    ASSERT_EQ(probe, nullptr) << "the reserve is not full yet";
    EXPECT_NE(std::string(dlerror()).find("static TLS"), std::string::npos);

    LoadedLibrary library(kLibrary);
    UseTheLibrary(library.Api());
    library.Unload();
    for (void* filler : fillers) {
        dlclose(filler);
    }
}

TEST(StaticTlsReserve, ReloadingBesideAnInitialExecModuleUsesNothingUp) {
    constexpr int kCycles = 3000;
    int cycle = 1;
    for (; cycle <= kCycles; ++cycle) {
        LoadedLibrary library(kLibrary);
        library.Api().threadStackPush("cycle");
        void* filler = LoadFiller(Filler(8));
        if (filler == nullptr) {
            break;
        }
        dlclose(filler);
    }
    EXPECT_EQ(cycle, kCycles + 1) << "an initial-exec module no longer loads";
}

}  // namespace
