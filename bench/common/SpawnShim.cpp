// bench_spawn_shim REPORT PROGRAM [ARGS...]: runs PROGRAM as its child and
// writes "<peak resident KiB> <exit code> <processor seconds>" of it to
// REPORT.
//
// Why a go-between: a process started directly from a benchmark inherits,
// through exec, the peak resident set of the benchmark that started it (the
// kernel carries it over from the address space it replaces), so its own
// peak would read as the benchmark's hundreds of MiB. A child of this small
// program starts from this program's address space instead.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_spawn_shim REPORT PROGRAM [ARGS...]\n");
        return 127;
    }
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::FILE* f = std::fopen(argv[1], "w")) {
        double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        std::fprintf(f, "%ld %d %.6f\n", usage.ru_maxrss, code, cpu);
        std::fclose(f);
    }
    return code;
}
