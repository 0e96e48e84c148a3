/*
 * The lines listed in PELCOR_SIM_LINES, for the preloaded library
 * (host_preload.c): which one, if any, a descriptor is. The variable lists
 * state files and folders of them (every "*.line" file in a folder: the
 * simulator publishes each device's line in one folder per user). Each value
 * of the variable is parsed once, and each state file mapped once for the
 * life of the process; a listed file that the device has not finished making
 * yet, and a folder's new files, are looked for again now and then.
 *
 * A line is used only while its device runs, which holds the file's lock
 * (line_state.h): a device that was killed leaves its file behind, and its
 * terminal's number may by then be another terminal's.
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_line.h"
#include "line_state.h"

/* A listed file that is missing or still too short, and a listed folder's
 * new files, are looked for again after this. */
#define RETRY_MAP_NS 100000000ull
/* A line found running is taken to run on for this long before its lock is
 * looked at again. */
#define LIVE_CHECK_NS 100000000ull

/* A state file this process has mapped. Mappings are kept for the life of
 * the process (another thread may be using one), and a file listed again
 * is found by its identity rather than mapped a second time. */
struct mapped_file {
  struct mapped_file *next;
  uint64_t dev, ino;
  char *path; /* where it was first found, to look at its lock */
  struct PelcorLineState *state;
  uint64_t live_until_ns; /* atomic: known to run until then */
  int gone;               /* atomic: its device is gone, for good */
};

/* A file found in a listed folder; the folder's list only grows. */
struct folder_file {
  struct folder_file *next;
  struct mapped_file *file;
};

/* One value of PELCOR_SIM_LINES, parsed. A value replaced by a new one is
 * kept too, for the same reason, reachable from its successor. */
struct line_list {
  struct line_list *replaced; /* the list in use before this one */
  char *value;
  char *paths; /* the value, cut into the entries' paths */
  size_t count;
  uint64_t retry_at_ns;         /* under list_mutex */
  struct line_entry {           /* one listed file or folder */
    char *path;                 /* as listed */
    int is_folder;              /* set when parsed */
    struct mapped_file *file;   /* a file: NULL until it could be mapped */
    struct folder_file *in_dir; /* a folder: the files found in it */
  } entries[];
};

static pthread_mutex_t list_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct mapped_file *mapped_files; /* under list_mutex */
static struct line_list *current_list;   /* atomic: the list in use */

/* Maps the state file at `path`, or finds its mapping. NULL when it does not
 * exist yet or is shorter than the layout (the device is still making it:
 * touching a page past its end would fault). Under list_mutex. */
static struct mapped_file *map_file(const char *path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return NULL;
  struct stat st;
  struct mapped_file *found = NULL;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < (off_t)sizeof(struct PelcorLineState)) {
    close(fd);
    return NULL;
  }
  for (struct mapped_file *m = mapped_files; m != NULL; m = m->next) {
    if (m->dev == (uint64_t)st.st_dev && m->ino == (uint64_t)st.st_ino) {
      found = m;
      break;
    }
  }
  if (found == NULL) {
    struct mapped_file *m = calloc(1, sizeof *m);
    char *copy = strdup(path);
    void *map = m == NULL || copy == NULL
                    ? MAP_FAILED
                    : mmap(NULL, sizeof(struct PelcorLineState),
                           PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      free(m);
      free(copy);
    } else {
      m->dev = (uint64_t)st.st_dev;
      m->ino = (uint64_t)st.st_ino;
      m->path = copy;
      m->state = map;
      m->next = mapped_files;
      mapped_files = found = m;
    }
  }
  close(fd);
  return found;
}

static int ends_with_suffix(const char *name) {
  const size_t n = strlen(name), s = strlen(PELCOR_LINE_SUFFIX);
  return n > s && strcmp(name + n - s, PELCOR_LINE_SUFFIX) == 0;
}

/* Maps the state files in the folder of `e` that it does not know yet.
 * Under list_mutex. */
static void scan_folder(struct line_entry *e) {
  DIR *dir = opendir(e->path);
  if (dir == NULL) return;
  for (struct dirent *d = readdir(dir); d != NULL; d = readdir(dir)) {
    if (d->d_name[0] == '.' || !ends_with_suffix(d->d_name)) continue;
    const size_t length = strlen(e->path) + 1 + strlen(d->d_name) + 1;
    char *path = malloc(length);
    if (path == NULL) break;
    strcpy(path, e->path);
    strcat(path, "/");
    strcat(path, d->d_name);
    struct mapped_file *m = map_file(path);
    free(path);
    if (m == NULL) continue;
    int known = 0;
    for (struct folder_file *f = e->in_dir; f != NULL && !known; f = f->next) {
      known = f->file == m;
    }
    struct folder_file *f = known ? NULL : malloc(sizeof *f);
    if (f != NULL) {
      f->file = m;
      f->next = e->in_dir;
      __atomic_store_n(&e->in_dir, f, __ATOMIC_RELEASE);
    }
  }
  closedir(dir);
}

/* Maps what an entry lists: a file, or the files in a folder. Under
 * list_mutex. */
static void map_entry(struct line_entry *e) {
  if (e->is_folder) {
    scan_folder(e);
  } else if (__atomic_load_n(&e->file, __ATOMIC_ACQUIRE) == NULL) {
    __atomic_store_n(&e->file, map_file(e->path), __ATOMIC_RELEASE);
  }
}

/* Parses a value of PELCOR_SIM_LINES and maps the files it lists. Under
 * list_mutex. */
static struct line_list *parse_list(const char *value) {
  size_t count = 1;
  for (const char *c = value; *c != '\0'; ++c) count += *c == ':';
  const size_t length = strlen(value);
  struct line_list *list =
      calloc(1, sizeof *list + count * sizeof list->entries[0]);
  char *copy = malloc(length + 1);
  char *paths = malloc(length + 1);
  if (list == NULL || copy == NULL || paths == NULL) {
    free(list);
    free(copy);
    free(paths);
    return NULL;
  }
  memcpy(copy, value, length + 1);
  memcpy(paths, value, length + 1);
  list->value = copy;
  list->paths = paths;
  char *rest = paths;
  for (char *path = strsep(&rest, ":"); path != NULL;
       path = strsep(&rest, ":")) {
    if (*path == '\0') continue;
    struct line_entry *e = &list->entries[list->count++];
    struct stat st;
    e->path = path;
    e->is_folder = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    map_entry(e);
  }
  list->retry_at_ns = now_ns() + RETRY_MAP_NS;
  return list;
}

/* The list for the variable's current value, parsed again when the value
 * changed (a host may set it just before opening the line). */
static struct line_list *lines_listed(const char *value) {
  struct line_list *list = __atomic_load_n(&current_list, __ATOMIC_ACQUIRE);
  if (list != NULL && strcmp(list->value, value) == 0) return list;
  pthread_mutex_lock(&list_mutex);
  list = current_list;
  if (list == NULL || strcmp(list->value, value) != 0) {
    struct line_list *parsed = parse_list(value);
    if (parsed != NULL) {
      parsed->replaced = list;
      __atomic_store_n(&current_list, parsed, __ATOMIC_RELEASE);
      list = parsed;
    }
  }
  pthread_mutex_unlock(&list_mutex);
  return list;
}

/* Looks again, now and then, for the listed files that could not be mapped
 * before and for the listed folders' new files. */
static void retry_unmapped(struct line_list *list) {
  pthread_mutex_lock(&list_mutex);
  const uint64_t now = now_ns();
  if (now >= list->retry_at_ns) {
    list->retry_at_ns = now + RETRY_MAP_NS;
    for (size_t i = 0; i < list->count; ++i) map_entry(&list->entries[i]);
  }
  pthread_mutex_unlock(&list_mutex);
}

/* Whether the device of `m` still runs: it holds an exclusive lock on the
 * file, so a shared one is refused. A file that is gone, or whose lock is
 * free, is a device's that is gone for good. */
static int device_runs(struct mapped_file *m) {
  if (__atomic_load_n(&m->gone, __ATOMIC_ACQUIRE)) return 0;
  const uint64_t now = now_ns();
  if (now < __atomic_load_n(&m->live_until_ns, __ATOMIC_ACQUIRE)) return 1;
  const int fd = open(m->path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  const int runs =
      fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (fd >= 0) close(fd); /* which lets go of a lock it took */
  if (runs) {
    __atomic_store_n(&m->live_until_ns, now + LIVE_CHECK_NS, __ATOMIC_RELEASE);
  } else {
    __atomic_store_n(&m->gone, 1, __ATOMIC_RELEASE);
  }
  return runs;
}

/* The line of `m` when it is the terminal `rdev`'s and its device runs. */
static struct PelcorLineState *line_in(struct mapped_file *m, uint64_t rdev) {
  struct PelcorLineState *s = m->state;
  if (__atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) == PELCOR_LINE_MAGIC &&
      s->version == PELCOR_LINE_VERSION && s->slave_rdev == rdev &&
      device_runs(m)) {
    return s;
  }
  return NULL;
}

/* `*unmapped` is set when something listed may yet bring more lines. */
static struct PelcorLineState *match(struct line_list *list, uint64_t rdev,
                                     int *unmapped) {
  for (size_t i = 0; i < list->count; ++i) {
    struct line_entry *e = &list->entries[i];
    struct PelcorLineState *s = NULL;
    if (e->is_folder) {
      *unmapped = 1;
      for (struct folder_file *f =
               __atomic_load_n(&e->in_dir, __ATOMIC_ACQUIRE);
           f != NULL && s == NULL; f = f->next) {
        s = line_in(f->file, rdev);
      }
    } else {
      struct mapped_file *m = __atomic_load_n(&e->file, __ATOMIC_ACQUIRE);
      if (m == NULL) {
        *unmapped = 1;
      } else {
        s = line_in(m, rdev);
      }
    }
    if (s != NULL) return s;
  }
  return NULL;
}

/* The simulated line behind `fd`, or NULL for any other descriptor (and
 * whenever no lines are listed). */
struct PelcorLineState *line_of(int fd) {
  const char *value = getenv(PELCOR_LINE_ENV);
  if (value == NULL || *value == '\0') return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return NULL;
  struct line_list *list = lines_listed(value);
  if (list == NULL) return NULL;
  int unmapped = 0;
  struct PelcorLineState *line = match(list, (uint64_t)st.st_rdev, &unmapped);
  if (line == NULL && unmapped) {
    retry_unmapped(list);
    line = match(list, (uint64_t)st.st_rdev, &unmapped);
  }
  return line;
}
