/* The least a durable mounted-directory push run can do, as the floor peer of
 * bench/durable-push: list the harbour and sort the record names; first
 * pass: read each record; second pass, for each: read it again, copy the
 * file with copy_file_range, flush the copy with fdatasync, flush the
 * mounted directory (fsync of a descriptor of it held for the run, so that
 * the new name is on the disk too), write the record back in place, and
 * print that file's lines in one write. No checks beyond what the copy
 * needs, no error policy: any failure ends it with status 1.
 *   push_floor [--over] MOUNT HARBOUR
 * --over: every far copy is there already and is replaced whole, never
 * truncated: the copy is written beside it under a temporary name, flushed,
 * renamed over the old one, and the directory flushed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int ByName(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

static void Die(const char* what) {
  perror(what);
  exit(1);
}

int main(int argc, char** argv) {
  const int over = argc == 4 && strcmp(argv[1], "--over") == 0;
  if (argc != 3 + over) {
    fprintf(stderr, "usage: push_floor [--over] MOUNT HARBOUR\n");
    return 2;
  }
  argv += over;
  /* O_PATH names entries; fsync needs a descriptor opened for reading. */
  const int mountFd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int harbourFd = open(argv[2], O_PATH | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = opendir(argv[2]);
  if (mountFd < 0 || harbourFd < 0 || dir == NULL) Die("open");

  size_t count = 0, room = 1024;
  char** names = malloc(room * sizeof *names);
  for (const struct dirent* entry; (entry = readdir(dir)) != NULL;) {
    if (entry->d_name[0] != '.' || strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (count == room) names = realloc(names, (room *= 2) * sizeof *names);
    names[count++] = strdup(entry->d_name);
  }
  closedir(dir);
  qsort(names, count, sizeof *names, ByName);

  unsigned char record[101];
  int totals[5] = {0};
  for (size_t i = 0; i < count; ++i) {
    const int fd = openat(harbourFd, names[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, record, sizeof record, 0) != 100) Die(names[i]);
    close(fd);
    if (record[99] >= 1 && record[99] <= 4) ++totals[record[99]];
  }
  printf("Push %d. Pull %d. Uncloud %d. Annihilate %d.\n", totals[1], totals[2], totals[3], totals[4]);
  fflush(stdout);

  int pushed = 0;
  char lines[4096];
  char temporary[300];
  for (size_t i = 0; i < count; ++i) {
    const int recordFd = openat(harbourFd, names[i], O_RDWR | O_CLOEXEC);
    if (recordFd < 0 || pread(recordFd, record, sizeof record, 0) != 100) Die(names[i]);
    if (record[99] != 1) {
      close(recordFd);
      continue;
    }
    const char* file = names[i] + 1;
    snprintf(temporary, sizeof temporary, ".%s.floor-tmp", file);
    const char* written = over ? temporary : file;
    const int src = openat(harbourFd, file, O_RDONLY | O_CLOEXEC);
    const int dst = openat(mountFd, written, O_WRONLY | O_CREAT | (over ? O_EXCL : O_TRUNC) | O_CLOEXEC, 0666);
    struct stat st;
    if (src < 0 || dst < 0 || fstat(src, &st) != 0) Die(file);
    for (off_t left = st.st_size; left > 0;) {
      const ssize_t n = copy_file_range(src, NULL, dst, NULL, (size_t)left, 0);
      if (n <= 0) Die("copy_file_range");
      left -= n;
    }
    if (fdatasync(dst) != 0) Die("fdatasync");
    if (close(dst) != 0) Die("close");
    close(src);
    if (over && renameat(mountFd, temporary, mountFd, file) != 0) Die("rename");
    if (fsync(mountFd) != 0) Die("fsync of the directory");
    /* The far side from the near side, the action cleared. */
    record[50] = 1;
    memcpy(record + 51, record + 2, 48);
    record[99] = 0;
    if (pwrite(recordFd, record, 100, 0) != 100 || close(recordFd) != 0) Die("write record");
    ++pushed;
    const int len = snprintf(lines, sizeof lines,
                             "\n\"%s\": pushing...\nCopying \"%s\" to mounted dir...\nDone.\n"
                             "Pushed %d / %d. Pulled 0 / %d. Unclouded 0 / %d. Annihilated 0 / %d.\n",
                             file, file, pushed, totals[1], totals[2], totals[3], totals[4]);
    if (write(1, lines, (size_t)len) != len) Die("write");
  }
  return 0;
}
