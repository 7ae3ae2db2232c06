// The least a join of parts in their order does, the machine's limit for
// bench.py --minimal-join: a thread opens each part a window ahead and asks
// the kernel to read it (POSIX_FADV_WILLNEED), as cleave's join does, and the
// main thread copies it in the kernel (copy_file_range) to the end of one new
// file. No checks of names, sizes or permissions.
//
//   cc -O2 -pthread -o minimal_join minimal_join.c
//   minimal_join OUTPUT NAMES   (NAMES: one part a line, in their order)
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kWindow = 16 };

static char** names;
static size_t count, opened, taken;
static int fds[kWindow];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

static void* open_ahead(void* unused) {
  (void)unused;
  for (size_t i = 0; i < count; ++i) {
    pthread_mutex_lock(&lock);
    while (i >= taken + kWindow) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
    int fd = open(names[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror(names[i]);
      exit(1);
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    pthread_mutex_lock(&lock);
    fds[i % kWindow] = fd;
    opened = i + 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: minimal_join OUTPUT NAMES\n");
    return 2;
  }
  FILE* list = fopen(argv[2], "r");
  if (!list) {
    perror(argv[2]);
    return 1;
  }
  size_t room = 0;
  char* line = NULL;
  size_t length = 0;
  for (ssize_t got; (got = getline(&line, &length, list)) > 0;) {
    if (line[got - 1] == '\n') line[got - 1] = '\0';
    if (count == room) names = realloc(names, (room = room ? 2 * room : 1024) * sizeof *names);
    names[count++] = strdup(line);
  }
  fclose(list);
  int out = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    perror(argv[1]);
    return 1;
  }
  pthread_t helper;
  pthread_create(&helper, NULL, open_ahead, NULL);
  for (size_t i = 0; i < count; ++i) {
    pthread_mutex_lock(&lock);
    while (opened <= i) pthread_cond_wait(&changed, &lock);
    int fd = fds[i % kWindow];
    pthread_mutex_unlock(&lock);
    for (;;) {
      ssize_t n = copy_file_range(fd, NULL, out, NULL, 1 << 30, 0);
      if (n < 0) {
        perror(names[i]);
        return 1;
      }
      if (n == 0) break;
    }
    close(fd);
    pthread_mutex_lock(&lock);
    taken = i + 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
  }
  pthread_join(helper, NULL);
  if (close(out) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
