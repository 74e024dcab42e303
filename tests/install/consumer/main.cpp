// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <iostream>

#include <nimbrel/nimbrel.h>

// Pushes one thread level and sets one global property, then prints both on one line: "[0]
// installed found".
int main() {
    Nimbrel::ThreadContext::Stack::Push("installed");
    Nimbrel::GlobalContext::Map::Set(1, "found");
    std::cout << Nimbrel::ThreadContext::Stack::Peek() << ' ' << Nimbrel::GlobalContext::Map::Get(1) << '\n';
    return 0;
}
