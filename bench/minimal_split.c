/* The least a parallel split does: N threads, each taking the next part,
   creating its file and copying its bytes (copy_file_range, or a 128 KiB
   buffer at an offset inside a page); no checks, no undo, no sync. The machine's limit for bench.py (--minimal).
   Usage: minimal_split SOURCE PART_SIZE THREADS PREFIX */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static int source;
static long long size, part_size, parts;
static const char* prefix;
static atomic_llong next_part;

static void* worker(void* unused) {
  (void)unused;
  char name[4096];
  for (long long index; (index = atomic_fetch_add(&next_part, 1)) < parts;) {
    snprintf(name, sizeof name, "%s%06lld", prefix, index);
    int out = open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0) perror(name), exit(1);
    loff_t from = index * part_size;
    long long left = from + part_size > size ? size - from : part_size;
    /* The kernel's copy where the source offset falls on a page (extents
       shared, or whole pages moved), else a buffer: splicing from inside a
       page costs more than copying it. */
    if (from % 4096 == 0) {
      while (left > 0) {
        ssize_t copied = copy_file_range(source, &from, out, NULL, (size_t)left, 0);
        if (copied <= 0) perror(name), exit(1);
        left -= copied;
      }
    } else {
      static _Thread_local char buffer[1 << 17];
      for (off_t to = 0; left > 0;) {
        ssize_t got = pread(source, buffer, left < (long long)sizeof buffer ? (size_t)left : sizeof buffer, from);
        if (got <= 0) perror(name), exit(1);
        for (ssize_t put = 0; put < got;) {
          ssize_t wrote = pwrite(out, buffer + put, (size_t)(got - put), to);
          if (wrote <= 0) perror(name), exit(1);
          put += wrote, to += wrote;
        }
        from += got, left -= got;
      }
    }
    close(out);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) return fprintf(stderr, "usage: %s SOURCE PART_SIZE THREADS PREFIX\n", argv[0]), 2;
  source = open(argv[1], O_RDONLY);
  struct stat info;
  if (source < 0 || fstat(source, &info) != 0) return perror(argv[1]), 1;
  size = info.st_size;
  part_size = atoll(argv[2]);
  int threads = atoi(argv[3]);
  prefix = argv[4];
  parts = size == 0 ? 1 : (size + part_size - 1) / part_size;
  pthread_t ids[256];
  if (threads < 1 || threads > 256) return 2;
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, worker, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  return 0;
}
