// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_GLOBAL_NEVER_DESTROYED_H
#define NIMBREL_GLOBAL_NEVER_DESTROYED_H

#include <new>
#include <utility>

namespace Nimbrel {

// Holds a T that is built with it and never destroyed: the holder is
// trivially destructible, so static teardown leaves the T in place and a
// thread that reaches it while the process ends still finds a live object.
template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        new (storage) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
    T* operator->() noexcept { return &**this; }

private:
    alignas(T) unsigned char storage[sizeof(T)];
};

}  // namespace Nimbrel

#endif  // NIMBREL_GLOBAL_NEVER_DESTROYED_H
