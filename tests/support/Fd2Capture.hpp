// Collects what reaches file descriptor 2, where the module's std::cerr writes,
// from construction until finish(). Shared by the C++ test programs.
#ifndef WEXL_TESTS_FD2_CAPTURE_HPP
#define WEXL_TESTS_FD2_CAPTURE_HPP

#include <cstdio>
#include <string>

#include <unistd.h>

class Fd2Capture {
public:
    Fd2Capture() : file(std::tmpfile()), saved(dup(2))
    {
        std::fflush(stderr);
        if (file) dup2(fileno(file), 2);
    }

    ~Fd2Capture() { finish(); }

    Fd2Capture(const Fd2Capture&) = delete;
    Fd2Capture& operator=(const Fd2Capture&) = delete;

    // Puts fd 2 back and returns what was written to it; empty once finished.
    std::string finish()
    {
        std::string text;
        if (!file) return text;
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
        std::fclose(file);
        file = nullptr;
        return text;
    }

private:
    std::FILE* file;
    int saved;
};

#endif
