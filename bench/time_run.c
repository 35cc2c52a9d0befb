// time_run [-c CPU] ARGS_FILE OUTPUT PROGRAM [ARG...]: runs PROGRAM with
// ARG... and then each line of ARGS_FILE as one more argument, its standard
// output to OUTPUT, on CPU alone if given, and prints the seconds from just
// before it starts to its end. A long command line costs the benchmark
// script's own process some milliseconds to hand over, and taskset a second
// start with all of it, which this leaves out of the figure.
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "-c") == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(atoi(argv[2]), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            perror("sched_setaffinity");
            return 2;
        }
        argc -= 2, argv += 2;
    }
    if (argc < 4) {
        fputs("usage: time_run [-c CPU] ARGS_FILE OUTPUT PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    FILE *file = fopen(argv[1], "r");
    if (!file) {
        perror(argv[1]);
        return 2;
    }
    size_t count = (size_t)(argc - 3), room = count + 1024;
    char **args = malloc(room * sizeof *args);
    if (!args) {
        perror("time_run");
        return 2;
    }
    for (int i = 3; i < argc; ++i) args[i - 3] = argv[i];
    char *line = NULL;
    size_t size = 0;
    for (ssize_t length; (length = getline(&line, &size, file)) > 0; line = NULL, size = 0) {
        if (line[length - 1] == '\n') line[length - 1] = '\0';
        if (count + 1 >= room && !(args = realloc(args, (room *= 2) * sizeof *args))) {
            perror("time_run");
            return 2;
        }
        args[count++] = line;
    }
    args[count] = NULL;
    fclose(file);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const double start = now();
    pid_t child;
    int status;
    if (posix_spawn(&child, args[0], &actions, NULL, args, environ) != 0 || waitpid(child, &status, 0) != child) {
        perror(args[0]);
        return 2;
    }
    const double seconds = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed\n", args[0]);
        return 1;
    }
    printf("%.6f\n", seconds);
    return 0;
}
