// A second library whose thread-end code (a pthread key destructor of its
// own) calls this library on an ending thread after this library's own
// thread end has run there, as a logger's flush at thread exit may.
#ifndef NIMBREL_TESTS_LATE_THREAD_END_H
#define NIMBREL_TESTS_LATE_THREAD_END_H

#include <string>

struct LateThreadEndSeen {
    bool ran = false;
    std::string top;       // the thread stack's top, as the late code found it
    std::string property;  // thread property 1, as it found it
};

// Arms the late code on the calling thread; it runs when the thread ends.
__attribute__((visibility("default"))) void ArmLateThreadEnd();

// What the late code found, on the thread that ended last.
__attribute__((visibility("default"))) LateThreadEndSeen LastLateThreadEnd();

#endif  // NIMBREL_TESTS_LATE_THREAD_END_H
