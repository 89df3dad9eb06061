// Included first in every C++ file of a ThreadSanitizer build. libstdc++
// locks a timed mutex against the steady clock with pthread_mutex_clocklock,
// which this ThreadSanitizer does not intercept: it never sees such a lock
// and reports its unlock as one of an unlocked mutex, and every access the
// mutex guards as a race. Without the call, libstdc++ takes
// pthread_mutex_timedlock, which it sees.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
