// A host that loads the library at run time and never unloads it, and whose
// own static object, built before the load, calls the library from its
// destructor: at exit that runs after the library's teardown. Prints what the
// late calls saw.
#include <cstdio>
#include <cstring>
#include <string>

#include "support/library_loader.h"

namespace {

const LibraryApi* api = nullptr;

struct LateCaller {
    LateCaller() = default;
    LateCaller(const LateCaller&) = delete;
    LateCaller& operator=(const LateCaller&) = delete;
    ~LateCaller() {
        if (api == nullptr) {
            return;
        }
        const std::string globalValue = api->globalMapGet(1);
        api->globalStackPush("late");
        const std::string globalTop = api->globalStackPeek();
        api->threadMapSet(1, "late");
        api->threadStackPush("late");
        const std::string threadValue = api->threadMapGet(1);
        char* message = api->messageGet();
        std::memset(message, 'x', static_cast<std::size_t>(api->messageSize()));
        std::memset(api->layoutGet(), 'x', static_cast<std::size_t>(api->layoutSize()));
        std::memset(api->internalGet(), 'x', static_cast<std::size_t>(api->internalSize()));
        std::printf("late calls: global map \"%s\", global stack \"%s\", thread map \"%s\", layout \"%s\"\n",
                    globalValue.c_str(), globalTop.c_str(), threadValue.c_str(), api->layoutGet());
    }
};

LateCaller lateCaller;

}  // namespace

int main() {
    static LoadedLibrary* const library = new LoadedLibrary(NIMBREL_LIBRARY_PATH);
    api = &library->Api();
    api->globalMapSet(1, "set in main");
    api->globalStackPush("pushed in main");
    api->threadMapSet(1, "set in main");
    api->messageGet();
    return 0;
}
