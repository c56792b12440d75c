#pragma once

// Child programs of the tests (oracles, fixture writers, the tools under
// test) run from an argument vector, never through a shell, so that a path
// with spaces or quotes reaches the child as it is. What the child wrote to
// its standard error comes back with its status, so that a failure message
// says what went wrong instead of guessing at a missing install.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char ** environ;

namespace lantern_test {

struct process_options {
    std::string              stdout_path; // standard output into this file instead of process_result::out
    std::string              cwd;         // the child's working folder (empty: this process's)
    std::vector<std::string> env;         // NAME=VALUE entries set for the child over this process's
};

// The words as a shell would take them, for messages.
inline std::string command_line(const std::vector<std::string> & argv) {
    std::string s;
    for (const std::string & a : argv) {
        s += s.empty() ? "" : " ";
        if (!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "_-+=/.,:@%") == std::string::npos) {
            s += a;
            continue;
        }
        s += '\'';
        for (char c : a) {
            s += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        s += '\'';
    }
    return s;
}

struct process_result {
    std::vector<std::string> argv;
    std::string              cwd;
    int                      start_error = 0;  // errno when the program could not be started
    int                      status      = -1; // the exit status
    int                      term_signal = 0;  // the signal that ended the child, if one did
    int                      wait_error  = 0;  // errno when the child could not be waited for
    std::string              out;              // standard output (unless sent to a file)
    std::string              err;              // standard error

    bool ok() const { return start_error == 0 && wait_error == 0 && term_signal == 0 && status == 0; }

    std::string command() const { return command_line(argv); }
};

// "`command` exited with status 2; its standard error: ...", or why it did
// not start: a program looked up on the search path and not found there is
// a missing oracle.
inline std::ostream & operator<<(std::ostream & os, const process_result & r) {
    const std::string name = r.argv.empty() ? std::string() : r.argv[0];
    if (r.start_error != 0) {
        if (r.start_error == ENOENT && name.find('/') == std::string::npos) {
            return os << "missing oracle: " << name << " is not on the search path"
                      << " (scripts/install-deps.sh installs it)";
        }
        return os << "`" << r.command() << "` could not start: " << strerror(r.start_error);
    }
    os << "`" << r.command() << "`";
    if (!r.cwd.empty()) {
        os << " in " << r.cwd;
    }
    if (r.wait_error != 0) {
        os << " could not be waited for: " << strerror(r.wait_error);
    } else if (r.term_signal != 0) {
        os << " was ended by signal " << r.term_signal << " (" << strsignal(r.term_signal) << ")";
    } else {
        os << " exited with status " << r.status;
    }
    if (r.err.empty()) {
        return os << "; its standard error was empty";
    }
    // the end of a long report is where the reason is
    constexpr size_t keep = 8000;
    return os << "; its standard error" << (r.err.size() > keep ? " ends" : "") << ":\n"
              << (r.err.size() > keep ? r.err.substr(r.err.size() - keep) : r.err);
}

// Runs argv[0] (looked up on the search path when it has no '/') with the
// arguments, standard input from /dev/null, and waits for it.
inline process_result run_process(const std::vector<std::string> & argv, const process_options & options = {}) {
    process_result r;
    r.argv = argv;
    r.cwd  = options.cwd;
    if (argv.empty()) {
        r.start_error = EINVAL;
        return r;
    }
    std::vector<char *> args;
    for (const std::string & a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char ** e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string & set : options.env) {
            const size_t name_end = set.find('=');
            replaced = replaced || (name_end != std::string::npos && entry.compare(0, name_end + 1, set, 0, name_end + 1) == 0);
        }
        if (!replaced) {
            env_strings.push_back(entry);
        }
    }
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    std::vector<char *> envp;
    for (const std::string & e : env_strings) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);

    // close-on-exec, so that a child another thread starts meanwhile holds
    // no end of them and the reads below see their end
    int out_pipe[2] = { -1, -1 }, err_pipe[2] = { -1, -1 };
    const bool to_file = !options.stdout_path.empty();
    if ((!to_file && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(err_pipe, O_CLOEXEC) != 0) {
        r.start_error = errno;
        for (int fd : { out_pipe[0], out_pipe[1] }) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (to_file) {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    pid_t pid = -1;
    r.start_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (!to_file) {
        close(out_pipe[1]);
    }
    close(err_pipe[1]);

    pollfd fds[2] = { { to_file ? -1 : out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    std::string * sinks[2] = { &r.out, &r.err };
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, (size_t) n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const pollfd & p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    if (r.start_error != 0) {
        return r;
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            // (an ignored SIGCHLD reaps the child first): no status to trust
            r.wait_error = errno;
            return r;
        }
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.term_signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return r;
}

// Removes a folder and everything in it.
inline void remove_tree(const std::string & path) {
    if (!path.empty()) {
        run_process({ "rm", "-rf", "--", path });
    }
}

} // namespace lantern_test
