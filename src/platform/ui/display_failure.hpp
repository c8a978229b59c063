#pragma once
// While it lives, a toolkit that cannot open a display after all (its server went away since it
// was looked for, a platform it fell back on failed) says so in words and ends the process with
// status 1, where it would abort with a core and advise reinstalling. Its warnings before that
// pass as they are. Made just before the application object, dropped just after.

#include <QtGlobal>

namespace platform {

class DisplayFailureInWords {
public:
    DisplayFailureInWords();
    ~DisplayFailureInWords();
    DisplayFailureInWords(const DisplayFailureInWords&) = delete;
    DisplayFailureInWords& operator=(const DisplayFailureInWords&) = delete;
};

}  // namespace platform
