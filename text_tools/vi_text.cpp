// vi text and files: the one buffer with its line primitives, undo records,
// and reading and writing files.
#include "text_tools/vi_internal.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- text primitives ----------------------------------------------------------



int vi_count_lines(size_t from, size_t to)
{
    int n = 0;
    const char *s = vi->text + from, *e = vi->text + to;
    while (s < e && (s = (const char *)memchr(s, '\n', e - s)) != nullptr) {
        n++;
        s++;
    }
    return n;
}

int vi_line_number(size_t p) { return vi_count_lines(0, vi_line_begin(p)) + 1; }
int vi_total_lines(void) { return vi_count_lines(0, vi->end); }

size_t vi_find_line(int n)
{
    size_t p = 0;
    while (--n > 0) {
        size_t e = vi_line_finish(p);
        if (e + 1 >= vi->end)
            break;
        p = e + 1;
    }
    return p;
}

size_t vi_first_nonblank(size_t p)
{
    p = vi_line_begin(p);
    while (vi_is_blank(vi->text[p]))
        p++;
    return p;
}

static void record_undo(size_t pos, const char *bytes, size_t n, bool inserted)
{
    if (vi->undoing || n == 0)
        return;
    if (vi->undo_count) {
        vi_undo_step *last = &vi->undo[vi->undo_count - 1];
        if (inserted && last->inserted && last->group == vi->undo_group && last->pos + last->length == pos) {
            last->bytes = (char *)must_realloc(last->bytes, last->length + n);
            memcpy(last->bytes + last->length, bytes, n);
            last->length += n;
            return;
        }
    }
    if (vi->undo_count == vi->undo_capacity) {
        vi->undo_capacity = vi->undo_capacity * 2 + 16;
        vi->undo = (vi_undo_step *)must_realloc(vi->undo, vi->undo_capacity * sizeof(vi_undo_step));
    }
    vi_undo_step *u = &vi->undo[vi->undo_count++];
    u->pos = pos;
    u->length = n;
    u->bytes = (char *)must_memdup(bytes, n);
    u->group = vi->undo_group;
    u->inserted = inserted;
}

// Grows the buffer for n more bytes. Running out of memory must not end the
// editor and lose the text, so a failure only refuses the change.
static bool make_room(size_t n)
{
    if (vi->end + n <= vi->capacity)
        return true;
    size_t capacity = vi->end + n + grow_step;
    char *grown = capacity > vi->end ? (char *)realloc(vi->text, capacity) : nullptr;
    if (!grown) {
        vi_show_message(true, "out of memory");
        return false;
    }
    vi->text = grown;
    vi->capacity = capacity;
    return true;
}

// False, with the text unchanged, when memory runs out.
bool vi_insert_bytes(size_t pos, const char *bytes, size_t n)
{
    if (n == 0 || !make_room(n))
        return n == 0;
    memmove(vi->text + pos + n, vi->text + pos, vi->end - pos);
    memcpy(vi->text + pos, bytes, n);
    vi->end += n;
    for (int i = 0; i < 26; i++)
        if (vi->mark_set[i] && vi->mark[i] > pos)
            vi->mark[i] += n;
    record_undo(pos, bytes, n, true);
    vi->modified++;
    return true;
}

void vi_fix_screen_top(void)
{
    vi->screen_top = vi_line_begin(vi->screen_top < vi->end ? vi->screen_top : vi->end - 1);
}

// Deletes [from, to); the text keeps its final newline.
void vi_delete_bytes(size_t from, size_t to)
{
    if (to > vi->end)
        to = vi->end;
    if (from >= to)
        return;
    record_undo(from, vi->text + from, to - from, false);
    memmove(vi->text + from, vi->text + to, vi->end - to);
    size_t n = to - from;
    vi->end -= n;
    for (int i = 0; i < 26; i++) {
        if (!vi->mark_set[i] || vi->mark[i] < from)
            continue;
        vi->mark[i] = vi->mark[i] >= to ? vi->mark[i] - n : from;
    }
    vi->modified++;
    // Undo replays exact inverses, so its steps may pass through a text
    // without the final newline; the last step restores it.
    if (vi->undoing)
        return;
    if (vi->end == 0 || vi->text[vi->end - 1] != '\n')
        vi_insert_bytes(vi->end, "\n", 1);
    vi_fix_screen_top();
}

// ---- files ------------------------------------------------------------------------

static void reset_text(void)
{
    free(vi->text);
    vi->capacity = grow_step;
    vi->text = (char *)must_alloc(vi->capacity);
    vi->text[0] = '\n';
    vi->end = 1;
}

// Inserts the file at pos; returns the bytes read or -1 after reporting.
long vi_read_file_into(const char *name, size_t pos)
{
    // Without O_NONBLOCK a FIFO would hang the editor until a writer came.
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        vi_show_message(true, "'%s' %s", name, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        vi_show_message(true, "'%s' is not a regular file", name);
        return -1;
    }
    size_t size = st.st_size;
    char *buffer = make_room(size) ? (char *)try_alloc(size + 1) : nullptr;
    if (!buffer) {
        close(fd);
        vi_show_message(true, "can't read '%s'", name);
        return -1;
    }
    ssize_t got = full_read(fd, buffer, size);
    close(fd);
    if (got < 0 || (size_t)got != size) {
        free(buffer);
        vi_show_message(true, "can't read '%s'", name);
        return -1;
    }
    vi_insert_bytes(pos, buffer, size);
    free(buffer);
    return (long)size;
}

bool vi_not_writable(const char *name)
{
    struct stat st;
    if (stat(name, &st) < 0)
        return false;
    return access(name, W_OK) < 0 || !(st.st_mode & 0222);
}

static void clear_undo(void)
{
    for (size_t i = 0; i < vi->undo_count; i++)
        free(vi->undo[i].bytes);
    vi->undo_count = 0;
}

void vi_show_file_status(const char *name, bool is_new)
{
    vi_show_message(false, "'%s'%s%s %dL, %dC", name, is_new ? " [New file]" : "",
                 vi->readonly ? " [Readonly]" : "", vi_total_lines(), (int)vi->end);
}

// announce: show the file status, as :e does; the file opened at start-up
// shows the plain status line instead.
void vi_load_file(const char *name, bool announce)
{
    reset_text();
    vi->undoing = true;
    bool is_new = false, unreadable = false;
    if (name) {
        struct stat st;
        is_new = stat(name, &st) < 0 && errno == ENOENT;
        long got = vi_read_file_into(name, 0);
        if (got > 0)
            vi_delete_bytes(vi->end - 1, vi->end);   // the newline of the empty text
        if (vi->text[vi->end - 1] != '\n')
            vi_insert_bytes(vi->end, "\n", 1);
        // An existing file we could not read shows as an empty text; writing
        // that back would destroy the file, so it takes a forced write.
        unreadable = got < 0 && !is_new;
    }
    vi->undoing = false;
    clear_undo();
    vi->readonly = (vi->readonly & 2) | ((name && vi_not_writable(name)) || unreadable ? 1 : 0);
    vi->modified = 0;
    memset(vi->mark_set, 0, sizeof vi->mark_set);
    vi->dot = vi->screen_top = vi->saved_line = 0;
    vi->left_column = 0;
    if (announce && name && !vi->status_pending)
        vi_show_file_status(name, is_new);
}

// Writes [from, to) over the file in place; -1 with errno on any failure.
long vi_write_range(const char *name, size_t from, size_t to)
{
    int fd = open(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return -1;
    size_t want = to - from;
    ssize_t n = full_write(fd, vi->text + from, want);
    int saved = errno;
    if (n < 0 || (size_t)n != want) {
        close(fd);
        errno = n < 0 ? saved : ENOSPC;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, n) < 0) {
        saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (close(fd) < 0)
        return -1;
    return n;
}
