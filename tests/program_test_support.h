// Shared by the tests of the two Qt programs: the application object and
// real programs started and waited for.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace program_test {

// One application object per test program, on the offscreen platform unless
// the test's environment says otherwise.
inline QApplication* App(const char* name)
{
    static QApplication* app = [name] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static std::string program = name;
        static char* argv[] = {&program[0], nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// Starts a program with the environment of the test plus "NAME=value" entries
// (a later entry overrides an earlier one of the same name); with errFd, its
// standard error goes there.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   int errFd = -1)
{
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        vars.push_back(*e);
    for (const std::string& add : env) {
        const std::string name = add.substr(0, add.find('=') + 1);
        for (auto it = vars.begin(); it != vars.end();)
            it = it->compare(0, name.size(), name) == 0 ? vars.erase(it) : it + 1;
        vars.push_back(add);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& v : vars)
        envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (errFd != -1)
            dup2(errFd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child; the status, or -1000 when it did not end within the time.
inline int WaitChild(pid_t pid, int ms)
{
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1000;
}

}  // namespace program_test
