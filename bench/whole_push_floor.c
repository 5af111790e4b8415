/* The least a mounted-directory push run can do that never lets a partial
 * copy stand under a far copy's name, that records only what is on stable
 * storage, and that writes a record only while it is still the one read:
 * the floor peer of bench/whole-push.
 *
 *   whole_push_floor MOUNT HARBOUR
 *
 * List the harbour and sort the record names; first pass: read each
 * record; print the totals line. Second pass, for each record: read it
 * again through a descriptor kept for its write-back; if it names a push:
 *  - write the copy unnamed, where the file system takes it: an O_TMPFILE
 *    file opened in the mounted directory, filled with copy_file_range (or
 *    read and write across file systems it cannot join) and flushed with
 *    fdatasync; then linked by linkat of /proc/self/fd/N
 *    (AT_SYMLINK_FOLLOW) at the far copy's name, or, where one stands
 *    there (EEXIST), given the old copy's mode (and group, where it
 *    differs), linked beside under a temporary name and renamed over it;
 *  - where O_TMPFILE is refused (EOPNOTSUPP, EISDIR, EINVAL: FUSE, NFS) or
 *    the link through /proc fails (ENOENT), for the rest of the run: a
 *    named file beside, created with O_EXCL, filled, flushed, closed, and
 *    renamed over the old copy, or onto a new name without replacing
 *    (renameat2 RENAME_NOREPLACE, or renameat where the mount refuses that
 *    flag and no far copy stood there);
 *  - flush the mounted directory (fsync of a descriptor of it opened for
 *    reading and held for the run);
 *  - check that the record is still the one read: fstat of its descriptor,
 *    fstatat of its name (the same file), pread (the same bytes);
 *  - write the record back in place (pwrite, then close: a record write is
 *    not flushed, as the program does not flush it);
 *  - print the file's lines in one write.
 * No error policy, no attributes beyond the mode and group: any failure
 * ends it with status 1.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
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

/* copy_file_range, or read and write where the two lie on file systems it
 * cannot join (EXDEV: a FUSE mount and the disk), as the program copies. */
static void CopyAll(int src, int dst, off_t size) {
  static char buffer[1 << 16];
  for (off_t left = size; left > 0;) {
    ssize_t n = copy_file_range(src, NULL, dst, NULL, (size_t)left, 0);
    if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
      n = read(src, buffer, left < (off_t)sizeof buffer ? (size_t)left : sizeof buffer);
      if (n > 0 && write(dst, buffer, (size_t)n) != n) Die("write");
    }
    if (n <= 0) Die("copy");
    left -= n;
  }
  if (fdatasync(dst) != 0) Die("fdatasync");
}

/* The old copy's mode and group onto the new one, where one stood. */
static void KeepWhatTheOldHad(int mountFd, const char* file, int dst) {
  struct stat old;
  if (fstatat(mountFd, file, &old, AT_SYMLINK_NOFOLLOW) != 0) Die("fstatat of the old copy");
  if (fchmod(dst, old.st_mode & 07777) != 0) Die("fchmod");
  struct stat now;
  if (fstat(dst, &now) != 0) Die("fstat");
  if (now.st_gid != old.st_gid && fchown(dst, (uid_t)-1, old.st_gid) != 0) Die("fchown");
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: whole_push_floor MOUNT HARBOUR\n");
    return 2;
  }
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

  unsigned char record[101], again[101];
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
  int unnamed = 1; /* until the file system refuses O_TMPFILE or the link */
  char lines[4096];
  char beside[300];
  char proc[64];
  for (size_t i = 0; i < count; ++i) {
    const int recordFd = openat(harbourFd, names[i], O_RDWR | O_CLOEXEC);
    if (recordFd < 0 || pread(recordFd, record, sizeof record, 0) != 100) Die(names[i]);
    if (record[99] != 1) {
      close(recordFd);
      continue;
    }
    const char* file = names[i] + 1;
    snprintf(beside, sizeof beside, "%s.floor-new", file);
    const int src = openat(harbourFd, file, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (src < 0 || fstat(src, &st) != 0) Die(file);

    int placed = 0;
    if (unnamed) {
      const int dst = openat(mountFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (dst < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Die("open O_TMPFILE");
      if (dst >= 0) {
        CopyAll(src, dst, st.st_size);
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", dst);
        if (linkat(AT_FDCWD, proc, mountFd, file, AT_SYMLINK_FOLLOW) == 0) {
          placed = 1;
        } else if (errno == EEXIST) {
          KeepWhatTheOldHad(mountFd, file, dst);
          if (linkat(AT_FDCWD, proc, mountFd, beside, AT_SYMLINK_FOLLOW) != 0) Die("linkat beside");
          if (renameat(mountFd, beside, mountFd, file) != 0) Die("rename");
          placed = 1;
        } else if (errno != ENOENT) {
          Die("linkat");
        }
        if (close(dst) != 0) Die("close");
      }
      if (!placed) unnamed = 0;
    }
    if (!placed) {
      if (lseek(src, 0, SEEK_SET) != 0) Die("lseek");
      const int dst = openat(mountFd, beside, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (dst < 0) Die(beside);
      struct stat old;
      const int over = fstatat(mountFd, file, &old, AT_SYMLINK_NOFOLLOW) == 0;
      if (over) KeepWhatTheOldHad(mountFd, file, dst);
      CopyAll(src, dst, st.st_size);
      if (close(dst) != 0) Die("close");
      if (over) {
        if (renameat(mountFd, beside, mountFd, file) != 0) Die("rename");
      } else if (renameat2(mountFd, beside, mountFd, file, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL || renameat(mountFd, beside, mountFd, file) != 0) Die("rename");
      }
    }
    close(src);
    if (fsync(mountFd) != 0) Die("fsync of the directory");

    /* The record is still the one read: the same file at its name, the
     * same bytes. */
    struct stat held, named;
    if (fstat(recordFd, &held) != 0 || fstatat(harbourFd, names[i], &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino ||
        pread(recordFd, again, sizeof again, 0) != 100 || memcmp(again, record, 100) != 0) {
      Die("record changed");
    }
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
