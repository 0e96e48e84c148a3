/*
 * The lines listed in PELCOR_SIM_LINES, for the preloaded library
 * (host_preload.c): which one, if any, a descriptor is. Each value of the
 * variable is parsed once, and each listed state file mapped once for the
 * life of the process; a file that the device has not finished making yet is
 * tried again now and then.
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_line.h"
#include "line_state.h"

/* A listed file that is missing or still too short is tried again after
 * this. */
#define RETRY_MAP_NS 100000000ull

/* A state file this process has mapped. Mappings are kept for the life of
 * the process (another thread may be using one), and a file listed again
 * is found by its identity rather than mapped a second time. */
struct mapped_file {
  struct mapped_file *next;
  uint64_t dev, ino;
  struct PelcorLineState *state;
};

/* One value of PELCOR_SIM_LINES, parsed. A value replaced by a new one is
 * kept too, for the same reason, reachable from its successor. */
struct line_list {
  struct line_list *replaced; /* the list in use before this one */
  char *value;
  char *paths; /* the value, cut into the entries' paths */
  size_t count;
  uint64_t retry_at_ns;            /* under list_mutex */
  struct line_entry {              /* one listed file */
    char *path;                    /* as listed */
    struct PelcorLineState *state; /* NULL until it could be mapped */
  } entries[];
};

static pthread_mutex_t list_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct mapped_file *mapped_files; /* under list_mutex */
static struct line_list *current_list;   /* atomic: the list in use */

/* Maps the state file at `path`, or finds its mapping. NULL when it does not
 * exist yet or is shorter than the layout (the device is still making it:
 * touching a page past its end would fault). Under list_mutex. */
static struct PelcorLineState *map_file(const char *path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return NULL;
  struct stat st;
  struct PelcorLineState *state = NULL;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < (off_t)sizeof(struct PelcorLineState)) {
    close(fd);
    return NULL;
  }
  for (struct mapped_file *m = mapped_files; m != NULL; m = m->next) {
    if (m->dev == (uint64_t)st.st_dev && m->ino == (uint64_t)st.st_ino) {
      state = m->state;
      break;
    }
  }
  if (state == NULL) {
    struct mapped_file *m = malloc(sizeof *m);
    void *map = m == NULL ? MAP_FAILED
                          : mmap(NULL, sizeof(struct PelcorLineState),
                                 PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      free(m);
    } else {
      m->dev = (uint64_t)st.st_dev;
      m->ino = (uint64_t)st.st_ino;
      m->state = state = map;
      m->next = mapped_files;
      mapped_files = m;
    }
  }
  close(fd);
  return state;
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
    list->entries[list->count].path = path;
    list->entries[list->count].state = map_file(path);
    ++list->count;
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

/* Maps the listed files that could not be mapped before, now and then. */
static void retry_unmapped(struct line_list *list) {
  pthread_mutex_lock(&list_mutex);
  const uint64_t now = now_ns();
  if (now >= list->retry_at_ns) {
    list->retry_at_ns = now + RETRY_MAP_NS;
    for (size_t i = 0; i < list->count; ++i) {
      struct line_entry *e = &list->entries[i];
      if (__atomic_load_n(&e->state, __ATOMIC_ACQUIRE) == NULL) {
        __atomic_store_n(&e->state, map_file(e->path), __ATOMIC_RELEASE);
      }
    }
  }
  pthread_mutex_unlock(&list_mutex);
}

static struct PelcorLineState *match(struct line_list *list, uint64_t rdev,
                                     int *unmapped) {
  for (size_t i = 0; i < list->count; ++i) {
    struct PelcorLineState *s =
        __atomic_load_n(&list->entries[i].state, __ATOMIC_ACQUIRE);
    if (s == NULL) {
      *unmapped = 1;
    } else if (__atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) ==
                   PELCOR_LINE_MAGIC &&
               s->version == PELCOR_LINE_VERSION && s->slave_rdev == rdev) {
      return s; /* filled in by the device, and this line's */
    }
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
