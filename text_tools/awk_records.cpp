// awk records and fields: reading records by RS, splitting them by FS,
// NF and field assignment, and the main input files.
#include "text_tools/awk_internal.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// ---- separators -----------------------------------------------------------------

void awk_make_separator(awk_separator *sep, const char *text)
{
    // op alone tells what the separator holds: 0 for an empty text, the byte itself for one
    // character, OP_REGEX << 8 for anything longer. The regex is live in the last case alone, so
    // it is freed here before op is overwritten.
    if (sep->op == (uint32_t)OP_REGEX << 8) {
        awk_free_regex(sep->regex);
        sep->regex = nullptr;
    }
    size_t length = strlen(text);
    if (length == 0) {
        sep->op = 0;
    } else if (length == 1) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the bits that mark a
        // regex. One character is matched literally, so "|" needs no escaping, while the
        // two-character ", " is compiled as a regex.
        sep->op = (unsigned char)text[0];
    } else {
        sep->op = OP_REGEX << 8;
        sep->regex = awk_compile_regex(text);
    }
}

// ---- splitting ---------------------------------------------------------------------

static inline __attribute__((always_inline)) bool is_blank_separator(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Offsets of the pieces from the latest split_text call, shared by record splitting and split().
// Each call overwrites them, so a caller must use them up before anything splits again.
static unsigned *piece_starts;
static unsigned piece_capacity;

static void grow_pieces(unsigned count)
{
    piece_capacity = count + 64 + count / 2;
    piece_starts = (unsigned *)must_realloc(piece_starts, piece_capacity * sizeof(unsigned));
}

static inline __attribute__((always_inline)) void note_piece(unsigned count, unsigned offset)
{
    // count is the index about to be written, so it must stay below the capacity. The first call
    // finds capacity 0 and gets 64 slots; index 64 then grows the table to 64 + 64 + 32 = 160.
    if (count >= piece_capacity)
        grow_pieces(count);
    piece_starts[count] = offset;
}

static bool paragraph_mode(void)
{
    // An empty RS also changes field splitting: split_text then lets a newline end a piece beside
    // a single-character or regex separator.
    return awk->record_sep.op == 0;
}

// Splits text into *buffer (grown as needed, pieces NUL-terminated and in
// order); piece_starts[i] gives each piece's offset. Returns the count.
static unsigned split_text(const char *text, const awk_separator *sep, char **buffer, size_t *capacity)
{
    size_t length = strlen(text);
    // The worst case is a NUL after every byte plus one empty last piece: "abc" split into
    // characters takes 6 bytes. The old contents are not needed, so the buffer is replaced rather
    // than reallocated.
    if (*capacity < 2 * length + 3) {
        *capacity = 2 * length + 3 + 64;
        free(*buffer);
        *buffer = (char *)must_alloc(*capacity);
    }
    char *out = *buffer, *o = out;
    unsigned count = 0;
    const char *p = text;
    bool paragraphs = paragraph_mode();
    if (sep->op == ' ') {
        // The pieces keep their places in a copy of the text; the first
        // blank after each becomes its terminator.
        memcpy(out, text, length + 1);
        char *q = out;
        for (;;) {
            // Runs of blanks count as one separator and those at either end produce no piece: "  a
            // b " gives two pieces, at offsets 2 and 4.
            while (is_blank_separator(*q))
                q++;
            if (!*q)
                break;
            note_piece(count++, q - out);
            for (;;) {
                // Bytes above the space are never blanks nor the end.
                while ((unsigned char)*q > ' ')
                    q++;
                if (!*q || is_blank_separator(*q))
                    break;
                // Control bytes such as 0x01 stop the fast scan above but are neither blank nor
                // the end, so they stay part of the piece.
                q++;
            }
            // The last piece is already closed by the NUL copied with the text; stepping past it
            // would run out of the copy.
            if (!*q)
                break;
            *q++ = 0;
        }
        return count;
    }
    // An empty text has no pieces at all. Without this test the single-character branch would
    // report one empty piece.
    if (!*p)
        return 0;
    if (sep->op == 0) {
        for (; *p; p++) {
            note_piece(count++, o - out);
            *o++ = *p;
            *o++ = 0;
        }
        return count;
    }
    if (sep->op != (uint32_t)OP_REGEX << 8) {
        unsigned char c = sep->op;
        // Setting bit 32 lowers an ASCII letter. The range test confines folding to letters;
        // without it '[' and '{', which differ in that bit alone, would match each other.
        bool fold = awk->ignore_case && ((c | 32) >= 'a' && (c | 32) <= 'z');
        memcpy(out, text, length + 1);
        // Unlike blanks, each occurrence of this separator counts, even at the ends: "a::b" split
        // on ':' gives "a", "" and "b" at offsets 0, 2 and 3.
        note_piece(count++, 0);
        char *q = out, *end = out + length;
        if (!fold && !paragraphs) {
            // The separator placed after the end stops the scan there.
            *end = (char)c;
            for (;;) {
                while ((unsigned char)*q != c)
                    q++;
                *q = 0;
                // The sentinel has just been overwritten with a NUL, so the last piece is
                // terminated again.
                if (q == end)
                    return count;
                note_piece(count++, ++q - out);
            }
        }
        for (; q < end; q++) {
            unsigned char d = *q;
            if (d == c || (fold && (d | 32) == (c | 32)) || (paragraphs && d == '\n')) {
                *q = 0;
                note_piece(count++, q + 1 - out);
            }
        }
        return count;
    }
    const regex_t *re = awk_regex_variant(sep->regex);
    int flags = 0;
    while (*p) {
        note_piece(count++, o - out);
        regmatch_t m;
        const char *newline = paragraphs ? strchr(p, '\n') : nullptr;
        // A match that starts beyond the next newline is ignored in paragraph mode, because the
        // newline ends the piece first. m is read only after regexec has succeeded.
        bool found = regexec(re, p, 1, &m, flags) == 0 && !(newline && p + m.rm_so > newline);
        // Later searches start in the middle of the text, so "^" must not match there.
        flags = REG_NOTBOL;
        if (newline && (!found || p + m.rm_so >= newline)) {
            memcpy(o, p, newline - p);
            o += newline - p;
            *o++ = 0;
            p = newline + 1;
            continue;
        }
        if (!found) {
            size_t rest = strlen(p);
            memcpy(o, p, rest);
            o += rest;
            *o++ = 0;
            break;
        }
        // An empty match at p would not advance the loop, so one character is taken as a piece of
        // its own: the separator "x*" splits "ab" into "a" and "b".
        if (m.rm_eo == 0) {
            *o++ = *p++;
            *o++ = 0;
            continue;
        }
        memcpy(o, p, m.rm_so);
        o += m.rm_so;
        *o++ = 0;
        p += m.rm_eo;
        // A separator at the very end leaves an empty last piece, which the loop condition would
        // miss: "a, " split on ", " gives "a" and "".
        if (!*p) {
            note_piece(count++, o - out);
            *o++ = 0;
        }
    }
    return count;
}

// split() keeps its pieces in a buffer of its own, so $0's fields stay valid.
static char *split_buffer;
static size_t split_capacity;

unsigned awk_split_into_array(const char *text, const awk_separator *sep, awk_hash *array)
{
    char *copy = must_strdup(text);
    unsigned count = split_text(copy, sep, &split_buffer, &split_capacity);
    free(copy);
    // Clearing waits until the split is done, so text may belong to an element of this same array,
    // as in split(a[1], a).
    awk_hash_clear(array);
    char key[24];
    for (unsigned i = 0; i < count; i++) {
        snprintf(key, sizeof key, "%u", i + 1);
        // The setter copies the piece, so the next split may reuse split_buffer, and marks it as
        // input text, which lets a piece such as "10" count as a number.
        awk_set_input_text(&awk_hash_get(array, key)->value, split_buffer + piece_starts[i]);
    }
    return count;
}

// ---- fields ---------------------------------------------------------------------------

static size_t field_capacity;

// Returns the value for $n, creating storage on demand without splitting the record or changing
// field_count. Fields live in blocks of 64 and only the table of block pointers is reallocated, so
// a field's address stays valid as more are added. Field 65 has index 64: block 1, slot 0.
awk_value *awk_field(unsigned n)
{
    if (n == 0)
        return awk->special[SV_RECORD];
    unsigned index = n - 1, block = index / 64;
    if (block >= awk->field_block_count) {
        unsigned count = block + 1 + 4;
        awk->field_blocks = (awk_value **)must_realloc(awk->field_blocks, count * sizeof(awk_value *));
        for (unsigned b = awk->field_block_count; b < count; b++) {
            // V_SPECIAL makes the value setters call awk_on_assign for a field. V_ASSIGNED stays
            // clear, so an untouched field reads as unset.
            awk_value *values = (awk_value *)must_alloc_zeroed(64 * sizeof(awk_value));
            for (unsigned i = 0; i < 64; i++)
                values[i].flags = V_SPECIAL;
            awk->field_blocks[b] = values;
        }
        awk->field_block_count = count;
    }
    return &awk->field_blocks[block][index % 64];
}

// Inverse of awk_field: finds the block that contains v and returns its field number counted from
// 1, or -1 when v is no field. The cost grows with the number of blocks.
int awk_field_index(const awk_value *v)
{
    for (unsigned b = 0; b < awk->field_block_count; b++) {
        const awk_value *base = awk->field_blocks[b];
        if (v >= base && v < base + 64)
            return b * 64 + (v - base) + 1;
    }
    return -1;
}

// Stores NF without awk_set_number, whose call to awk_on_assign would resize the fields and
// rebuild $0 once more.
static void set_nf_directly(unsigned n)
{
    awk_value *nf = awk->special[SV_NF];
    awk_clear_value(nf);
    nf->number = n;
    nf->flags |= V_NUMBER;
}

// Makes n the field count, leaving NF and $0 to the caller. Shrinking from 5 to 3 empties fields 4
// and 5; growing needs no clearing, since slots beyond the count are already empty.
void awk_resize_fields(unsigned n)
{
    if (n)
        awk_field(n);
    for (unsigned i = n + 1; i <= awk->field_count; i++) {
        awk_value *f = awk_field(i);
        // Borrowed text lies inside field_buffer and is released with it; other text belongs to
        // the field.
        if (!(f->flags & V_BORROWED))
            free(f->text);
        f->text = nullptr;
        f->flags = V_SPECIAL;
    }
    awk->field_count = n;
}

// Splits $0 on demand and does nothing if that is already done. All fields are replaced, including
// values assigned to them since the last split.
void awk_split_record(void)
{
    if (awk->record_split)
        return;
    awk->record_split = true;
    char *old_buffer = awk->field_buffer;
    awk->field_buffer = nullptr;
    size_t old_capacity = field_capacity;
    field_capacity = 0;
    // Reuse the old buffer when it is big enough; its texts are replaced below.
    const char *text = awk_to_string(awk->special[SV_RECORD]);
    size_t needed = 2 * strlen(text) + 3;
    // The upper bound stops one huge record from pinning its buffer. A 50-byte record needs 103
    // bytes and reuses a buffer of 103 to 4507 bytes.
    if (old_buffer && old_capacity >= needed && old_capacity < 4 * needed + 4096) {
        awk->field_buffer = old_buffer;
        field_capacity = old_capacity;
        old_buffer = nullptr;
    }
    unsigned count = split_text(text, &awk->field_sep, &awk->field_buffer, &field_capacity);
    // Resizing first makes sure that the blocks indexed directly below exist.
    awk_resize_fields(count);
    for (unsigned i = 0; i < count; i++) {
        awk_value *f = &awk->field_blocks[i / 64][i % 64];
        if (!(f->flags & V_BORROWED))
            free(f->text);
        f->text = awk->field_buffer + piece_starts[i];
        f->flags = V_SPECIAL | V_BORROWED | V_NUMERIC_TEXT | V_ASSIGNED;
    }
    // Freed last, once no field points into it any more.
    free(old_buffer);
    set_nf_directly(count);
}

// Joins the fields with OFS into a new $0, measuring first and copying second. awk_to_string
// stores a converted number's text in the field, so both passes see the same lengths. $0 is
// written directly, since awk_on_assign would mark the fields as unsplit.
void awk_rebuild_record(void)
{
    const char *ofs = awk_to_string(awk->special[SV_OFS]);
    size_t ofs_length = strlen(ofs), length = 0;
    for (unsigned i = 1; i <= awk->field_count; i++)
        length += strlen(awk_to_string(awk_field(i))) + ofs_length;
    char *text = (char *)must_alloc(length + 1), *o = text;
    for (unsigned i = 1; i <= awk->field_count; i++) {
        if (i > 1) {
            memcpy(o, ofs, ofs_length);
            o += ofs_length;
        }
        const char *t = awk_to_string(awk_field(i));
        size_t n = strlen(t);
        memcpy(o, t, n);
        o += n;
    }
    *o = 0;
    awk_value *record = awk->special[SV_RECORD];
    awk_clear_value(record);
    if (*text)
        record->text = text;
    else
        free(text);
    record->flags |= V_NUMERIC_TEXT;
}

static unsigned clamp_count(double d)
{
    // Written as a negation so that NaN gives 0 too, like zero and negative numbers. Fractions are
    // cut off: 2.9 becomes 2.
    if (!(d > 0))
        return 0;
    return d > 10000000 ? 10000000 : (unsigned)d;
}

// Called by the value setters after a V_SPECIAL value has changed, to bring the state that depends
// on it into line.
void awk_on_assign(awk_value *v)
{
    awk_value **special = awk->special;
    if (v == special[SV_NF]) {
        // The new count is read before the split, because awk_split_record overwrites NF. With OFS
        // "-", setting NF to 5 on "a b c" makes $0 "a-b-c--".
        unsigned n = clamp_count(awk_to_number(v));
        awk_split_record();
        awk_resize_fields(n);
        set_nf_directly(n);
        awk_rebuild_record();
    } else if (v == special[SV_RECORD]) {
        // The fields are now stale but are split again only when awk_split_record is called, so
        // records whose fields go unused cost no split.
        awk->record_split = false;
    } else if (v == special[SV_FS]) {
        if (!awk->record_split) {
            // The current record keeps the separator it was read with.
            awk_split_record();
        }
        awk_make_separator(&awk->field_sep, awk_to_string(v));
    } else if (v == special[SV_RS]) {
        awk_make_separator(&awk->record_sep, awk_to_string(v));
    } else if (v == special[SV_IGNORECASE]) {
        awk->ignore_case = awk_is_true(v);
    } else {
        int index = awk_field_index(v);
        if (index <= 0)
            return;
        // Assigning $5 in a three-field record makes $4 empty and NF 5. The record must have been
        // split before the assignment: splitting it here would overwrite the value just stored.
        if ((unsigned)index > awk->field_count) {
            awk_resize_fields(index);
            set_nf_directly(index);
        }
        awk_rebuild_record();
    }
}

// ---- records -------------------------------------------------------------------------------

// $0 keeps its text in a buffer of its own, reused from record to record:
// reading a record into it replaces the text anyway.
static char *record_text;
static size_t record_room;

static void set_input_piece(awk_value *v, const char *data, size_t length)
{
    if (v == awk->special[SV_RECORD]) {
        awk_clear_value(v);
        if (length) {
            // The comparison includes equality to leave room for the NUL. A 100-byte record that
            // does not fit gets a buffer of 100 + 1 + 50 + 64 = 215 bytes.
            if (length >= record_room) {
                free(record_text);
                record_room = length + 1 + length / 2 + 64;
                record_text = (char *)must_alloc(record_room);
            }
            memcpy(record_text, data, length);
            record_text[length] = 0;
            v->text = record_text;
            v->flags |= V_BORROWED;
        }
        v->flags |= V_NUMERIC_TEXT;
        awk_on_assign(v);
        return;
    }
    // The copy is made before the old value is cleared. Clearing also drops the old number, so the
    // text is converted afresh when needed.
    char *text = (char *)must_alloc(length + 1);
    memcpy(text, data, length);
    text[length] = 0;
    awk_clear_value(v);
    if (length)
        v->text = text;
    else
        free(text);
    v->flags |= V_NUMERIC_TEXT;
    if (v->flags & V_SPECIAL)
        awk_on_assign(v);
}

static void set_rt(const char *data, size_t length)
{
    awk_value *rt = awk->special[SV_RT];
    const char *old = rt->text ? rt->text : "";
    // Nearly every record ends with the same separator: skip the copy.
    if (!(rt->flags & V_NUMBER) && old[0] == (length ? data[0] : 0)
        && (length <= 1 ? (length == 0 || old[1] == 0) : strlen(old) == length && memcmp(old, data, length) == 0))
        return;
    set_input_piece(rt, data, length);
}

// Finds the end of a record in the available data; *separator_length gets
// the separator's length. Returns the record length or -1.
static long find_record_end(input_source *src, bool at_end, size_t *separator_length)
{
    char *data = src->buffer + src->consumed;
    size_t available = src->available;
    const awk_separator &sep = awk->record_sep;
    if (sep.op == (uint32_t)OP_REGEX << 8) {
        regmatch_t m;
        // An empty match does not end a record. A match touching the end of the data might grow
        // with the next read, so it waits unless the input has ended: with RS "\n+", "a\n" is not
        // yet decided.
        if (regexec(awk_regex_variant(sep.regex), data, 1, &m, 0) == 0 && m.rm_eo > m.rm_so
            && (at_end || (size_t)m.rm_eo != available)) {
            *separator_length = m.rm_eo - m.rm_so;
            return m.rm_so;
        }
        return -1;
    }
    if (sep.op == 0) {
        char *p = data, *end = data + available;
        for (;;) {
            char *q = (char *)memmem(p, end - p, "\n\n", 2);
            if (!q)
                return -1;
            char *run_end = q;
            while (run_end < end && *run_end == '\n')
                run_end++;
            // More newlines may follow in the next read, and they belong to this separator. In
            // "a\n\n\nb" the record length is 1 and the separator length 3.
            if (run_end == end && !at_end)
                return -1;
            *separator_length = run_end - q;
            return q - data;
        }
    }
    // scan_from counts from the start of the unread data, so it survives the move to the buffer's
    // front and spares a long record from being searched again after each read.
    char *from = data + src->scan_from;
    char *hit = strchrnul(from, (char)sep.op);
    if (hit == data + available) {
        src->scan_from = available;
        return -1;
    }
    *separator_length = 1;
    return hit - data;
}

// Reads one record into target; 1 on success, 0 at end of input, -1 after a
// read error (ERRNO is set).
int awk_read_record(input_source *src, awk_value *target)
{
    if (!src->buffer) {
        src->capacity = 65536;
        src->buffer = (char *)must_alloc(src->capacity);
        src->buffer[0] = 0;
    }
    for (;;) {
        if (awk->record_sep.op == 0) {
            // Paragraph mode: newlines before a record belong to no record.
            while (src->available && src->buffer[src->consumed] == '\n') {
                src->consumed++;
                src->available--;
            }
            src->scan_from = 0;
        }
        size_t separator_length = 0;
        long length = find_record_end(src, src->at_eof, &separator_length);
        // At end of input, whatever remains without a separator is the last record.
        if (length >= 0 || (src->at_eof && src->available)) {
            char *data = src->buffer + src->consumed;
            if (length < 0) {
                length = src->available;
                separator_length = 0;
                // Paragraph mode: the newlines ending the input end the last record.
                while (awk->record_sep.op == 0 && length && data[length - 1] == '\n') {
                    length--;
                    separator_length++;
                }
            }
            char saved = data[length];
            data[length] = 0;
            set_input_piece(target, data, length);
            // Restored before set_rt, which reads the separator starting at this very byte.
            data[length] = saved;
            set_rt(data + length, separator_length);
            size_t step = length + separator_length;
            src->consumed += step;
            src->available -= step;
            src->scan_from = 0;
            return 1;
        }
        if (src->at_eof)
            return src->read_error ? -1 : 0;
        // Move what is left to the front and read more behind it.
        if (src->consumed) {
            memmove(src->buffer, src->buffer + src->consumed, src->available);
            src->consumed = 0;
        }
        size_t needed = src->available + 128;
        // Keeps at least 128 bytes of room. With 65500 bytes pending, needed is 65628 and the
        // buffer grows from 65536 to 98522.
        if (needed >= src->capacity) {
            src->capacity = needed + needed / 2 + 80;
            src->buffer = (char *)must_realloc(src->buffer, src->capacity);
        }
        ssize_t got = safe_read(fileno(src->stream), src->buffer + src->available,
                                src->capacity - src->available - 1);
        if (got < 0) {
            awk_set_number(awk->special[SV_ERRNO], errno);
            src->read_error = 1;
            // After a read error the pending partial record is dropped. Treating the read as end
            // of input sends the loop round once more, where read_error turns the result into -1.
            src->available = 0;
            got = 0;
        }
        // The loop still runs again after this, so that data left in the buffer is delivered
        // before 0 is returned.
        if (got == 0)
            src->at_eof = 1;
        src->available += got;
        src->buffer[src->available] = 0;
    }
}

// ---- main input ------------------------------------------------------------------------------

bool awk_try_assignment(const char *text)
{
    const char *equals = strchr(text, '=');
    if (!equals || equals == text)
        return false;
    // Only an identifier before "=" makes an assignment; "logs/a=b" is a file.
    if (*text >= '0' && *text <= '9')
        return false;
    for (const char *p = text; p < equals; p++) {
        unsigned char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    char *name = must_strndup(text, equals - text);
    char *value = must_strdup(equals + 1);
    // Escapes are processed in the private copy, leaving the argument itself unchanged.
    awk_unescape_string(value);
    // Creates the variable if needed and goes through the normal setter, so an argument such as
    // "FS=:" takes effect by way of awk_on_assign.
    awk_set_input_text(awk_variable(name), value);
    free(name);
    free(value);
    return true;
}

// Forgets the old position and end state but keeps the buffer for the next file.
static void reset_source(input_source *src)
{
    src->consumed = src->available = src->scan_from = 0;
    src->at_eof = src->read_error = 0;
    // The search relies on a NUL just after the available data.
    if (src->buffer)
        src->buffer[0] = 0;
}

// Closes the current input and opens the next one named in ARGV, carrying out assignment arguments
// on the way. Returns null when none is left.
input_source *awk_next_input(void)
{
    input_source *src = &awk->main_input;
    if (src->stream && src->stream != stdin)
        fclose(src->stream);
    src->stream = nullptr;
    reset_source(src);
    for (;;) {
        // Both are read again on each pass, since an assignment argument may have changed them.
        double argind = awk_to_number(awk->special[SV_ARGIND]);
        double argc = awk_to_number(awk->special[SV_ARGC]);
        if (argind + 1 >= argc) {
            // Standard input is the fallback only if no input was opened before, for instance when
            // the arguments were all assignments.
            if (awk->input_opened)
                return nullptr;
            awk->input_opened = true;
            src->stream = stdin;
            // awk_set_text takes over the string it is given, while awk_set_input_text further
            // down makes its own copy and leaves the caller to free its one.
            awk_set_text(awk->special[SV_FILENAME], must_strdup("-"));
            awk_set_number(awk->special[SV_FNR], 0);
            return src;
        }
        awk_set_number(awk->special[SV_ARGIND], argind + 1);
        char key[32];
        snprintf(key, sizeof key, "%.0f", argind + 1);
        // A lookup that does not create the element: one deleted from ARGV is skipped and stays
        // deleted.
        awk_item *item = awk_hash_find(awk_as_array(awk->special[SV_ARGV]), key);
        if (!item)
            continue;
        const char *name = awk_to_string(&item->value);
        if (!*name || awk_try_assignment(name))
            continue;
        char *copy = must_strdup(name);
        if (strcmp(copy, "-") == 0) {
            src->stream = stdin;
        } else {
            src->stream = fopen(copy, "r");
            if (!src->stream)
                die_perror("%s", copy);
        }
        awk_set_input_text(awk->special[SV_FILENAME], copy);
        free(copy);
        awk_set_number(awk->special[SV_FNR], 0);
        awk->input_opened = true;
        return src;
    }
}
