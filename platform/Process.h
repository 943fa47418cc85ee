#pragma once
// Child processes: a shell command on pipes, the tree of processes below a process, and
// the texts that say how a process ended.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace posix {

// "signal 9 (SIGKILL)".
std::string signal_name(int sig);

// The processes below `root`, from the parent links in /proc; children before their
// own children. Empty when /proc cannot be read.
std::vector<pid_t> descendants_of(pid_t root);

// `sig` to `pid` and to every process below it, the tree taken first so that children
// are found before they are orphaned.
void signal_tree(pid_t pid, int sig);

// `command` run with /bin/sh -c, its stdin and stdout on pipes whose other ends this
// object hands out; its stderr is this process's, or a third pipe. The command ignores
// SIGINT (Ctrl-C reaches only this process) and starts with no signal blocked. Whatever
// it starts stays this process's child when the command ends before it (a subreaper),
// so that EndTree() can end and reap it too. Not thread-safe: one owner calls it.
class child_process_t {
public:
    // Throws std::runtime_error with the system's text when a pipe or the fork fails.
    child_process_t(const std::string& command, bool pipeStderr);
    // Ends and reaps whatever is left, as EndTree() does.
    ~child_process_t();
    child_process_t(const child_process_t&) = delete;
    child_process_t& operator=(const child_process_t&) = delete;

    // The descriptors this process uses: the command's stdin (to write), its stdout and
    // its stderr (to read; -1 without a stderr pipe). The caller takes them over, once.
    int TakeStdin();
    int TakeStdout();
    int TakeStderr();

    pid_t Pid() const { return _pid; }
    // Reaps the command when it has ended; true once it has been reaped.
    bool TryReap();
    // Waits up to `limit` for the command to end; true once reaped.
    bool WaitFor(std::chrono::milliseconds limit);
    // SIGTERM to the command and everything below this process, with SIGCONT for a
    // stopped one; SIGKILL to what is left after a short grace; every one reaped.
    void EndTree();
    // True once reaped with exit status 0.
    bool Succeeded() const;
    // "exit status 1", "killed by signal 9 (SIGKILL)", "exit status 137: its command
    // was killed by signal 9 (SIGKILL)" (the shell's way of saying so).
    std::string StatusText() const;

private:
    // Reaps every child that has ended, the command's status kept; true once no process
    // is left below this one.
    bool ReapTree();
    std::vector<pid_t> Tree() const;
    void Reaped(int status);

    pid_t _pid = -1;
    bool _reaped = false;
    int _status = 0;
    int _stdin = -1, _stdout = -1, _stderr = -1;
};

}  // namespace posix
