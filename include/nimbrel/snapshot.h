// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A copy of the calling thread's context, header-only over <nimbrel/nimbrel.h>,
// for a log line that is formatted later or on another thread, as an async
// logger's worker formats it: ThreadContext read there is the worker's own,
// not the caller's, so the caller's is taken with the event, at the call.
//
//   struct Event {
//       Nimbrel::ContextSnapshot context;
//       std::string text;
//   };
//   queue.push(Event{Nimbrel::ContextSnapshot::Capture({kUserKey}), text});
//   ...                                   // later, on the worker thread:
//   out << event.context.Path() << " user=" << event.context.Property(kUserKey);
//
// CaptureToHandOff takes a HandOffSnapshot, which also keeps each of the
// stack's levels, so that another thread, task or coroutine can take the
// context over (<nimbrel/handoff.h>, <nimbrel/asio.h>, <nimbrel/coroutine.h>).
// WithProcessWide adds the process-wide path and properties as they are then,
// for a line formatted after they may have changed.
//
// A snapshot is a plain value: it owns copies of what it took and does not
// change when the thread's context does.
#ifndef NIMBREL_SNAPSHOT_H
#define NIMBREL_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nimbrel/detail/level_ends.h>
#include <nimbrel/detail/taken_properties.h>
#include <nimbrel/detail/thread_levels.h>
#include <nimbrel/nimbrel.h>

namespace Nimbrel {
namespace Detail {

// Any range whose elements convert to keys.
template <class Keys>
using KeyRange = decltype(static_cast<std::uint64_t>(*std::begin(std::declval<const Keys&>())),
                          std::end(std::declval<const Keys&>()));

struct SnapshotAccess;

}  // namespace Detail

class HandOffSnapshot;

class ContextSnapshot {
public:
    ContextSnapshot() = default;

    // The calling thread's context path, and its properties under `keys`: a
    // braced list, or any range of keys (a vector, an array, a span).
    // Throws std::bad_alloc where a copy cannot be made.
    static ContextSnapshot Capture(std::initializer_list<std::uint64_t> keys = {}) {
        return Capture(keys.begin(), keys.end());
    }

    template <class Keys, class = Detail::KeyRange<Keys>>
    static ContextSnapshot Capture(const Keys& keys) {
        return Capture(std::begin(keys), std::end(keys));
    }

    // As Capture, and each of the stack's levels too, so that the context can
    // be taken over elsewhere; see HandOffSnapshot.
    static HandOffSnapshot CaptureToHandOff(std::initializer_list<std::uint64_t> keys = {});

    template <class Keys, class = Detail::KeyRange<Keys>>
    static HandOffSnapshot CaptureToHandOff(const Keys& keys);

    // Adds the process-wide stack's path and the process-wide properties under
    // `keys` as they are now. Throws what their reads throw (std::bad_alloc,
    // std::system_error); the snapshot is then as it was.
    ContextSnapshot& WithProcessWide(std::initializer_list<std::uint64_t> keys = {}) & {
        return WithProcessWide(keys.begin(), keys.end());
    }
    // On a temporary, the snapshot itself, so that nothing refers to it.
    ContextSnapshot WithProcessWide(std::initializer_list<std::uint64_t> keys = {}) && {
        return std::move(WithProcessWide(keys.begin(), keys.end()));
    }
    template <class Keys, class = Detail::KeyRange<Keys>>
    ContextSnapshot& WithProcessWide(const Keys& keys) & {
        return WithProcessWide(std::begin(keys), std::end(keys));
    }
    template <class Keys, class = Detail::KeyRange<Keys>>
    ContextSnapshot WithProcessWide(const Keys& keys) && {
        return std::move(WithProcessWide(std::begin(keys), std::end(keys)));
    }

    // The path as it was: "[0] request 7->[1] db", or "" for an empty stack.
    const std::string& Path() const noexcept { return path; }

    // The property under `key` as it was; "" if it was absent or not taken.
    const std::string& Property(std::uint64_t key) const noexcept { return Find(properties, key); }

    // The thread properties taken, in the order of their keys: a range of
    // (key, value) pairs, `first` the key and `second` the value.
    const Detail::TakenProperties& Properties() const noexcept { return properties; }

    // The process-wide path and properties as WithProcessWide took them; ""
    // where they were empty, absent or not taken.
    const std::string& ProcessPath() const noexcept { return processWide ? processWide->path : Empty(); }
    const std::string& ProcessProperty(std::uint64_t key) const noexcept {
        return processWide ? Find(processWide->properties, key) : Empty();
    }

protected:
    template <class Iterator, class Sentinel>
    ContextSnapshot& WithProcessWide(Iterator key, Sentinel end) {
        std::string takenPath = GlobalContext::Stack::Peek();
        std::vector<std::pair<std::uint64_t, std::string>> taken;
        for (; key != end; ++key) {
            const std::uint64_t takenKey = *key;
            taken.emplace_back(takenKey, GlobalContext::Map::Get(takenKey));
        }
        processWide =
            std::make_shared<const ProcessWide>(ProcessWide{std::move(takenPath), std::move(taken)});
        return *this;
    }

    std::string path;
    Detail::TakenProperties properties;

private:
    friend struct Detail::SnapshotAccess;

    // The path is made in its place, not moved there.
    struct PathOfThisThread {};
    explicit ContextSnapshot(PathOfThisThread) : path(ThreadContext::Stack::Peek()) {}

    template <class Iterator, class Sentinel>
    static ContextSnapshot Capture(Iterator key, Sentinel end) {
        ContextSnapshot snapshot{PathOfThisThread{}};
        snapshot.properties.Take(key, end, ThreadContext::Map::Get);
        return snapshot;
    }

    template <class Iterator, class Sentinel>
    static HandOffSnapshot CaptureToHandOff(Iterator key, Sentinel end);

    template <class Properties>
    static const std::string& Find(const Properties& taken, std::uint64_t key) noexcept {
        for (const auto& property : taken) {
            if (property.first == key) {
                return property.second;
            }
        }
        return Empty();
    }

    // Never destroyed: a late reader (a thread still running while the
    // process ends, a static destructor that runs after this one's) may still
    // hold the reference.
    static const std::string& Empty() noexcept {
        alignas(std::string) static unsigned char storage[sizeof(std::string)];
        static const std::string* const empty = ::new (static_cast<void*>(storage)) std::string();
        return *empty;
    }

    // Apart, so that a snapshot without it makes and frees nothing for it;
    // shared, as it never changes once taken.
    struct ProcessWide {
        std::string path;
        std::vector<std::pair<std::uint64_t, std::string>> properties;
    };
    std::shared_ptr<const ProcessWide> processWide;
};

// A snapshot that another thread, a task or a coroutine can take over: the
// path and properties of a ContextSnapshot, and each level of the stack,
// exactly, whatever its text holds ("->[1] " or NUL bytes among them). Only
// this type is taken by AdoptedContext, Carrying and the coroutine contexts,
// so a snapshot without its levels is refused where it is passed. A default
// one is the empty context: no levels, no properties.
class HandOffSnapshot : public ContextSnapshot {
public:
    HandOffSnapshot() = default;

    // How many levels the stack had.
    std::size_t LevelCount() const noexcept { return ends.size(); }

    // The texts of the levels, bottom first, as they were pushed.
    std::vector<std::string> Levels() const {
        std::vector<std::string> texts;
        texts.reserve(ends.size());
        VisitLevels([&texts](std::string_view text) { texts.emplace_back(text); });
        return texts;
    }

    // Calls `visit` with each level's text, bottom first; the views point
    // into the snapshot.
    template <class Visit>
    void VisitLevels(Visit&& visit) const {
        for (std::size_t level = 0; level < ends.size(); ++level) {
            visit(Detail::LevelText(path, ends, level));
        }
    }

    HandOffSnapshot& WithProcessWide(std::initializer_list<std::uint64_t> keys = {}) & {
        ContextSnapshot::WithProcessWide(keys.begin(), keys.end());
        return *this;
    }
    HandOffSnapshot WithProcessWide(std::initializer_list<std::uint64_t> keys = {}) && {
        ContextSnapshot::WithProcessWide(keys.begin(), keys.end());
        return std::move(*this);
    }
    template <class Keys, class = Detail::KeyRange<Keys>>
    HandOffSnapshot& WithProcessWide(const Keys& keys) & {
        ContextSnapshot::WithProcessWide(std::begin(keys), std::end(keys));
        return *this;
    }
    template <class Keys, class = Detail::KeyRange<Keys>>
    HandOffSnapshot WithProcessWide(const Keys& keys) && {
        ContextSnapshot::WithProcessWide(std::begin(keys), std::end(keys));
        return std::move(*this);
    }

    bool operator==(const HandOffSnapshot& other) const noexcept {
        return path == other.path && ends == other.ends && properties == other.properties;
    }
    bool operator!=(const HandOffSnapshot& other) const noexcept { return !(*this == other); }

private:
    friend class ContextSnapshot;
    friend struct Detail::SnapshotAccess;

    Detail::LevelEnds ends;
};

namespace Detail {

// What the hand-off's helpers fill in and read of a snapshot.
struct SnapshotAccess {
    static std::string& Path(ContextSnapshot& snapshot) noexcept { return snapshot.path; }
    static LevelEnds& Ends(HandOffSnapshot& snapshot) noexcept { return snapshot.ends; }
    static const LevelEnds& Ends(const HandOffSnapshot& snapshot) noexcept { return snapshot.ends; }
    static TakenProperties& Properties(ContextSnapshot& snapshot) noexcept { return snapshot.properties; }
};

}  // namespace Detail

// The levels are read so that the stack is as it was afterwards; see
// ReadThreadLevels in <nimbrel/detail/thread_levels.h> for how, and for the
// one case in which a failure there keeps only the lower levels.
template <class Iterator, class Sentinel>
HandOffSnapshot ContextSnapshot::CaptureToHandOff(Iterator key, Sentinel end) {
    HandOffSnapshot snapshot;
    snapshot.properties.Take(key, end, ThreadContext::Map::Get);
    Detail::ReadThreadLevels(snapshot.path, snapshot.ends);
    return snapshot;
}

inline HandOffSnapshot ContextSnapshot::CaptureToHandOff(std::initializer_list<std::uint64_t> keys) {
    return CaptureToHandOff(keys.begin(), keys.end());
}

template <class Keys, class>
HandOffSnapshot ContextSnapshot::CaptureToHandOff(const Keys& keys) {
    return CaptureToHandOff(std::begin(keys), std::end(keys));
}

}  // namespace Nimbrel

#endif  // NIMBREL_SNAPSHOT_H
