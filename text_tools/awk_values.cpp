// awk values: hash tables, conversions between numbers and texts, the
// temporaries stack and the error forms shared by parser and runtime.
#include "text_tools/awk_internal.h"
#include "multicall/core.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// Stores awk values and the hash tables that hold them, and converts values between number and
// text on demand. Flags say which form of a value is valid; the first conversion fills in the
// other form and sets V_CACHE. Setters clear the old contents first and finish with awk_on_assign
// for V_SPECIAL values. An array value owns a table whose items own further values, so releasing
// one can recurse. Temporaries live in a chain of blocks used as a stack and are released in
// reverse order.
awk_state *awk;

// ---- hash tables ------------------------------------------------------------

// Small tables grow as always; past 65521 buckets big arrays keep growing
// too, so that counting a large input's words stays linear.
static const unsigned table_sizes[] = {61, 251, 1021, 4093, 16381, 65521, 131071, 262139,
                                       524287, 1048573, 2097143, 4194301, 8388593, 16777213};
constexpr unsigned last_growth_step = sizeof table_sizes / sizeof *table_sizes - 1;

// Each byte is added to 63 times the sum so far, wrapping as unsigned: "ab" gives 97 * 63 + 98 =
// 6209, bucket 48 of 61. Items keep the full hash, so growing needs no rehash.
static unsigned hash_of(const char *key)
{
    unsigned h = 0;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++)
        h = *p + h * 63;
    return h;
}

// Tables from this size on keep the recent-items cache.
constexpr unsigned recent_from_step = 3;
constexpr unsigned recent_slots = 1024;

static inline awk_recent *recent_slot(const awk_hash *table, unsigned h)
{
    return table->recent ? &table->recent[h & (recent_slots - 1)] : nullptr;
}

void awk_hash_init(awk_hash *table)
{
    table->bucket_count = table_sizes[0];
    table->buckets = (awk_item **)must_alloc_zeroed(table->bucket_count * sizeof(awk_item *));
}

// Looks a key up in its chain, through the cache of recent items first.
static inline __attribute__((always_inline)) awk_item *lookup(awk_hash *table, const char *key, unsigned h)
{
    awk_recent *slot = recent_slot(table, h);
    if (slot && slot->hash == h && slot->item && strcmp(slot->item->key, key) == 0)
        return slot->item;
    for (awk_item *item = table->buckets[h % table->bucket_count]; item; item = item->next)
        if (item->hash == h && strcmp(item->key, key) == 0) {
            if (slot) {
                slot->hash = h;
                slot->item = item;
            }
            return item;
        }
    return nullptr;
}

awk_item *awk_hash_find(awk_hash *table, const char *key)
{
    if (!table->buckets)
        return nullptr;
    return lookup(table, key, hash_of(key));
}

// Items keep their places relative to each other, so the order for-in walks
// depends only on the keys, the order they came in and the table sizes.
static void grow(awk_hash *table)
{
    unsigned size = table_sizes[++table->growth_step];
    awk_item **buckets = (awk_item **)must_alloc_zeroed(size * sizeof(awk_item *));
    for (unsigned b = 0; b < table->bucket_count; b++) {
        for (awk_item *item = table->buckets[b], *next; item; item = next) {
            next = item->next;
            unsigned i = item->hash % size;
            item->next = buckets[i];
            buckets[i] = item;
        }
    }
    free(table->buckets);
    table->buckets = buckets;
    table->bucket_count = size;
    if (table->growth_step == recent_from_step)
        table->recent = (awk_recent *)must_alloc_zeroed(recent_slots * sizeof(awk_recent));
}

awk_item *awk_hash_get(awk_hash *table, const char *key)
{
    if (!table->buckets)
        awk_hash_init(table);
    unsigned h = hash_of(key);
    if (awk_item *found = lookup(table, key, h))
        return found;
    size_t length = strlen(key);
    awk_item *item = (awk_item *)must_alloc_zeroed(offsetof(awk_item, key) + length + 1);
    memcpy(item->key, key, length + 1);
    item->hash = h;
    awk_item **head = &table->buckets[h % table->bucket_count];
    item->next = *head;
    *head = item;
    table->count++;
    table->key_bytes += length + 1;
    // Past the small sizes chains are kept short: walking them costs a cache miss per item.
    unsigned load = table->growth_step < 5 ? 10 : 1;
    if (table->count / table->bucket_count > load && table->growth_step < last_growth_step)
        grow(table);
    if (awk_recent *slot = recent_slot(table, h)) {
        slot->hash = h;
        slot->item = item;
    }
    return item;
}

input_source *awk_file_entry(awk_item *item)
{
    input_source *entry;
    memcpy(&entry, item->payload, sizeof entry);
    if (!entry) {
        entry = (input_source *)must_alloc_zeroed(sizeof *entry);
        memcpy(item->payload, &entry, sizeof entry);
    }
    return entry;
}

static void free_item(const awk_hash *table, awk_item *item)
{
    if (table->raw_payload) {
        input_source *entry;
        memcpy(&entry, item->payload, sizeof entry);
        free(entry);
        free(item);
        return;
    }
    awk_value *v = &item->value;
    awk_free_array_contents(v);
    if (!(v->flags & V_BORROWED))
        free(v->text);
    free(item);
}

void awk_hash_remove(awk_hash *table, const char *key)
{
    if (!table->buckets)
        return;
    unsigned h = hash_of(key);
    for (awk_item **link = &table->buckets[h % table->bucket_count]; *link; link = &(*link)->next) {
        awk_item *item = *link;
        if (item->hash == h && strcmp(item->key, key) == 0) {
            *link = item->next;
            table->count--;
            table->key_bytes -= strlen(key) + 1;
            awk_recent *slot = recent_slot(table, h);
            if (slot && slot->item == item)
                slot->item = nullptr;
            free_item(table, item);
            return;
        }
    }
}

void awk_hash_clear(awk_hash *table)
{
    if (!table->buckets)
        return;
    for (unsigned b = 0; b < table->bucket_count; b++) {
        for (awk_item *item = table->buckets[b], *next; item; item = next) {
            next = item->next;
            free_item(table, item);
        }
        table->buckets[b] = nullptr;
    }
    if (table->recent)
        memset(table->recent, 0, recent_slots * sizeof(awk_recent));
    table->count = 0;
    table->key_bytes = 0;
}

void awk_hash_free(awk_hash *table)
{
    awk_hash_clear(table);
    free(table->buckets);
    free(table->recent);
    free(table);
}

// ---- values -------------------------------------------------------------------

// Frees the elements of an array value and any for-in snapshots it carries.
void awk_free_array_contents(awk_value *v)
{
    if (v->flags & V_ARRAY) {
        awk_hash_free((awk_hash *)v->extra);
        v->extra = nullptr;
        v->flags &= ~V_ARRAY;
    } else if (v->flags & V_WALKING) {
        for (char **snap = (char **)v->extra; snap;) {
            char **previous = (char **)snap[2];
            free(snap);
            snap = previous;
        }
        v->extra = nullptr;
        v->flags &= ~V_WALKING;
    }
}

// Drops the text, freeing it unless borrowed, and marks the value assigned. number and extra are
// left alone, so array contents must be released separately.
static inline __attribute__((always_inline)) void clear_inline(awk_value *v)
{
    if (v->text && !(v->flags & V_BORROWED))
        free(v->text);
    v->text = nullptr;
    v->flags = (v->flags & 0x6c02) | V_ASSIGNED;
}

void awk_clear_value(awk_value *v)
{
    clear_inline(v);
}

void awk_set_number(awk_value *v, double number)
{
    clear_inline(v);
    v->number = number;
    v->flags |= V_NUMBER;
    if (v->flags & V_SPECIAL)
        awk_on_assign(v);
}

// Takes ownership of text, which must be heap memory and not the value's own text, since that is
// freed first. An empty string is stored as null, which awk_to_string turns back into "".
void awk_set_text(awk_value *v, char *text)
{
    awk_clear_value(v);
    if (text && !*text) {
        free(text);
        text = nullptr;
    }
    v->text = text;
    if (v->flags & V_SPECIAL)
        awk_on_assign(v);
}

// Copies the text after clearing, so the source must not be the value's own text. V_NUMERIC_TEXT
// is provisional: awk_to_number removes it when the text is no number.
void awk_set_input_text(awk_value *v, const char *text)
{
    awk_clear_value(v);
    if (*text)
        v->text = must_strdup(text);
    v->flags |= V_NUMERIC_TEXT;
    if (v->flags & V_SPECIAL)
        awk_on_assign(v);
}

void awk_copy_value(awk_value *to, const awk_value *from)
{
    if (to == from) {
        // "$1 = $1" must still rebuild the record.
        if (to->flags & V_SPECIAL)
            awk_on_assign(to);
        return;
    }
    // The source may be a field that the assignment's re-split frees: copy first.
    char *text = from->text ? must_strdup(from->text) : nullptr;
    // The copy owns its duplicated text and is neither array nor alias, so those flags are not
    // taken over. V_CACHE is, together with the number and text it covers.
    uint32_t flags = from->flags & ~(V_ARRAY | V_SPECIAL | V_WALKING | V_BORROWED | V_ALIAS | V_ASSIGNED);
    double number = from->number;
    awk_clear_value(to);
    to->flags |= flags;
    to->number = number;
    to->text = text;
    if (to->flags & V_SPECIAL)
        awk_on_assign(to);
}

// Decimal numbers only: hexadecimal, "inf" and "nan" read as 0 like text.
static double text_number(const char *text, const char **end)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        p++;
    const char *q = p;
    if (*q == '+' || *q == '-')
        q++;
    if (!((*q >= '0' && *q <= '9') || (*q == '.' && q[1] >= '0' && q[1] <= '9'))) {
        *end = text;
        return 0;
    }
    if (*q == '0' && (q[1] == 'x' || q[1] == 'X')) {
        *end = q + 1;
        return 0;
    }
    // Plain integers and decimal fractions, the usual input, without strtod's
    // general machinery. Up to 15 digits the digits make an exact integer and
    // the power of ten is exact too, so the one rounding of the division is
    // the correctly rounded result strtod gives.
    const char *digit = q;
    unsigned long long whole = 0;
    while (*digit >= '0' && *digit <= '9' && digit - q < 15)
        whole = whole * 10 + (*digit++ - '0');
    const char *last = digit;
    if (*last == '.') {
        int digits = digit - q;
        for (last++; *last >= '0' && *last <= '9' && digits < 15; digits++)
            whole = whole * 10 + (*last++ - '0');
    }
    if (!(*last >= '0' && *last <= '9') && *last != 'e' && *last != 'E') {
        static const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
                                        1e13, 1e14, 1e15};
        double d = last == digit ? (double)whole : (double)whole / powers[last - digit - 1];
        *end = last;
        return *p == '-' ? -d : d;
    }
    char *e;
    double d = strtod(p, &e);
    *end = e;
    return d;
}

// V_CACHE on a text value means number already holds its numeric reading; on a V_NUMBER value it
// means the text has been made. In both cases number is valid and nothing is parsed again.
double awk_to_number(awk_value *v)
{
    if (v->flags & (V_NUMBER | V_CACHE))
        return v->number;
    v->number = 0;
    if (v->text) {
        const char *end;
        v->number = text_number(v->text, &end);
        if (v->flags & V_NUMERIC_TEXT) {
            if (end == v->text)
                v->flags &= ~V_NUMERIC_TEXT;
            else {
                // Trailing white space does not spoil a number: "10 " keeps V_NUMERIC_TEXT, while
                // "10x" loses it but still reads as 10.
                for (;;) {
                    if (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
                        end++;
                    else if (*end == '\\' && end[1] == '\n')
                        end += 2;
                    else
                        break;
                }
                if (*end)
                    v->flags &= ~V_NUMERIC_TEXT;
            }
        }
    } else if (v->flags & V_NUMERIC_TEXT) {
        // Empty input was stored as null text: it reads as 0 but does not count as numeric.
        v->flags &= ~V_NUMERIC_TEXT;
    }
    v->flags |= V_CACHE;
    return v->number;
}

// 64 x 64 bit product in two halves, in 32-bit pieces so that 32-bit
// targets need no 128-bit type.
static void multiply_wide(uint64_t a, uint64_t b, uint64_t *high, uint64_t *low)
{
    uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t middle = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;
    *low = (middle << 32) | (uint32_t)p00;
    *high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

int awk_format_fixed(char *buffer, double number, unsigned precision)
{
    static const uint64_t powers[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                      10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                      100000000000ull, 1000000000000ull, 10000000000000ull,
                                      100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                      100000000000000000ull};
    if (precision >= sizeof powers / sizeof *powers)
        return -1;
    uint64_t scale = powers[precision];
    double magnitude = std::fabs(number);
    // The rounded result must fit 63 bits; this also keeps out inf and NaN.
    if (!(magnitude < 9e18 / (double)scale))
        return -1;
    uint64_t bits;
    memcpy(&bits, &number, sizeof bits);
    int exponent = (int)(bits >> 52 & 0x7ff);
    uint64_t mantissa = bits & ((1ull << 52) - 1);
    if (exponent)
        mantissa |= 1ull << 52;
    else
        exponent = 1;
    int shift = 1075 - exponent;  // magnitude is mantissa / 2^shift
    uint64_t q;
    if (shift <= 0) {
        q = (uint64_t)magnitude * scale;
    } else if (shift >= 128) {
        q = 0;  // below half of the last place: the product has under 111 bits
    } else {
        // q = mantissa * scale / 2^shift, rounded half to even like the C
        // formatter in its default rounding mode.
        uint64_t high, low;
        multiply_wide(mantissa, scale, &high, &low);
        int order;  // the dropped bits against half of the last place kept
        if (shift < 64) {
            q = (high << 1 << (63 - shift)) | (low >> shift);
            uint64_t rest = low & ((1ull << shift) - 1), half = 1ull << (shift - 1);
            order = rest < half ? -1 : rest > half;
        } else if (shift == 64) {
            q = high;
            order = low < (1ull << 63) ? -1 : low > (1ull << 63);
        } else {
            int t = shift - 64;
            q = high >> t;
            uint64_t rest = high & ((1ull << t) - 1), half = 1ull << (t - 1);
            order = rest < half ? -1 : (rest > half || low);
        }
        if (order > 0 || (order == 0 && (q & 1)))
            q++;
    }
    char digits[24], *o = digits + sizeof digits;
    uint64_t whole = q / scale, fraction = q % scale;
    do {
        *--o = '0' + whole % 10;
        whole /= 10;
    } while (whole);
    size_t length = digits + sizeof digits - o;
    memcpy(buffer, o, length);
    if (precision) {
        buffer[length] = '.';
        for (unsigned i = precision; i; i--) {
            buffer[length + i] = '0' + fraction % 10;
            fraction /= 10;
        }
        length += precision + 1;
    }
    buffer[length] = 0;
    return length;
}

static bool fits_integer(double d)
{
    // The range tests must come before the cast, which is undefined for values long long cannot
    // hold; NaN fails them too.
    return d >= -9.2e18 && d <= 9.2e18 && d == (double)(long long)d;
}

// Formats into buffer (size bytes, always terminated); returns the length the
// whole conversion needs, so a caller can grow and retry; -1 for a conversion
// letter that is not a number conversion, -2 when the C formatter fails.
int awk_format_number(char *buffer, unsigned size, const char *format, double number, bool integer_shortcut)
{
    int n;
    // The shortcut ignores the format for whole numbers: 1000000 stays "1000000" where "%.6g"
    // would give "1e+06".
    if (integer_shortcut && fits_integer(number)) {
        n = snprintf(buffer, size, "%lld", (long long)number);
        return n < 0 ? -2 : n;
    }
    size_t length = strlen(format);
    char last = length ? format[length - 1] : 0;
    if (last && strchr("diouxX", last)) {
        // Through a clamped 64-bit integer: past the range the C conversion is undefined.
        long long value;
        if (std::isnan(number))
            value = 0;
        else if (number >= 9.2233720368547758e18)
            value = INT64_MAX;
        else if (number <= -9.2233720368547758e18)
            value = INT64_MIN;
        else
            value = (long long)number;
        // Widen the conversion so the 64-bit value is what is printed.
        char small[128];
        // Two more letters and the terminator make length + 3 bytes: "%5d" becomes "%5lld". The
        // format must therefore end with its conversion letter.
        char *spec = length + 3 <= sizeof small ? small : (char *)must_alloc(length + 3);
        memcpy(spec, format, length - 1);
        spec[length - 1] = 'l';
        spec[length] = 'l';
        spec[length + 1] = last;
        spec[length + 2] = 0;
        if (last == 'd' || last == 'i')
            n = snprintf(buffer, size, spec, value);
        else
            n = snprintf(buffer, size, spec, (unsigned long long)value);
        if (spec != small)
            free(spec);
    } else if (last && strchr("eEfgG", last)) {
        n = snprintf(buffer, size, format, number);
    } else {
        return -1;
    }
    if (n < 0) {
        if (size)
            buffer[0] = 0;
        return -2;
    }
    return n;
}

// The result belongs to the value, or is a literal for an empty one: callers must not free it or
// keep it past the next assignment.
const char *awk_to_string(awk_value *v)
{
    if (v->text)
        return v->text;
    if ((v->flags & V_NUMBER) && !(v->flags & V_CACHE)) {
        char *buffer = awk->scratch;
        int n = awk_format_number(buffer, 240, awk_to_string(awk->special[SV_CONVFMT]), v->number, true);
        if (n == -1)
            awk_run_error("Invalid format specifier");
        if (n < 0)
            n = 0;
        if (n >= 240) {
            buffer = (char *)must_alloc(n + 1);
            awk_format_number(buffer, n + 1, awk_to_string(awk->special[SV_CONVFMT]), v->number, true);
            v->text = buffer;
        } else {
            v->text = must_strdup(buffer);
        }
        v->flags |= V_CACHE;
        return v->text;
    }
    return "";
}

bool awk_is_numeric(awk_value *v)
{
    // Must run first, as it settles whether V_NUMERIC_TEXT holds. A value that was never assigned
    // counts as numeric too.
    awk_to_number(v);
    return (v->flags & (V_NUMBER | V_NUMERIC_TEXT)) || !(v->flags & V_ASSIGNED);
}

bool awk_is_true(awk_value *v)
{
    // Input "0" is numeric and so false, whereas "0" stored by awk_set_text is plain text and
    // true, being non-empty.
    if (awk_is_numeric(v))
        return v->number != 0;
    return v->text && *v->text;
}

awk_hash *awk_as_array(awk_value *v)
{
    while (v->flags & V_ALIAS)
        v = (awk_value *)v->extra;
    if (!(v->flags & V_ARRAY)) {
        // Snapshots hang off the same extra pointer and would be lost when the table overwrites
        // it.
        if (v->flags & V_WALKING)
            awk_free_array_contents(v);
        awk_hash *table = (awk_hash *)must_alloc_zeroed(sizeof(awk_hash));
        v->extra = table;
        v->flags |= V_ARRAY;
    }
    return (awk_hash *)v->extra;
}

awk_value *awk_new_constant_text(const char *text)
{
    awk_value *v = (awk_value *)must_alloc_zeroed(sizeof(awk_value));
    awk_set_text(v, must_strdup(text));
    return v;
}

awk_value *awk_new_constant_number(double number)
{
    awk_value *v = (awk_value *)must_alloc_zeroed(sizeof(awk_value));
    awk_set_number(v, number);
    return v;
}

awk_value *awk_variable(const char *name)
{
    return &awk_hash_get(&awk->variables, name)->value;
}

// ---- errors -------------------------------------------------------------------

void awk_error_at(const char *source, int line, const char *text)
{
    die("%s:%i: %s", source ? source : "cmd. line", line, text);
}

void awk_run_error(const char *text)
{
    awk_error_at(awk->run_source, awk->run_line, text);
}

// Deep recursion in a user function, or a very deep expression, must end in
// an error message rather than a stack overflow.
void awk_check_stack(void)
{
    // The address of a local sinks with each nested call on a stack that grows downward, until it
    // passes the floor.
    char probe;
    if (&probe < awk->stack_floor)
        awk_run_error("Recursion too deep");
}

// ---- temporaries ----------------------------------------------------------------

struct temp_block {
    temp_block *previous, *next;
    unsigned size, used;
    awk_value values[1];
};

static temp_block *current_block;

// Returns n adjacent zeroed values. A request does not span blocks, so the unused rest of a block
// that is too full is passed over.
awk_value *awk_temp_alloc(unsigned n)
{
    temp_block *b = current_block;
    while (!b || b->size - b->used < n) {
        temp_block *next = b ? b->next : nullptr;
        if (next && next->size < n) {
            // Too small for this request: drop it and make a bigger one.
            b->next = next->next;
            if (next->next)
                next->next->previous = b;
            free(next);
            next = nullptr;
        }
        if (!next) {
            // A request for 3 makes a block of 64, one for 100 a block of 100. It is linked in
            // directly after b, ahead of later blocks.
            unsigned size = n > 64 ? n : 64;
            next = (temp_block *)must_alloc_zeroed(sizeof(temp_block) + (size - 1) * sizeof(awk_value));
            next->size = size;
            next->previous = b;
            if (b) {
                next->next = b->next;
                if (b->next)
                    b->next->previous = next;
                b->next = next;
            }
        }
        b = next;
        b->used = 0;
    }
    current_block = b;
    awk_value *v = b->values + b->used;
    b->used += n;
    return v;
}

// Releases v and every value after it in the current block, so the latest allocation must go
// first; a pointer outside that block is a fatal error.
void awk_temp_free(awk_value *v)
{
    temp_block *b = current_block;
    if (!b || v < b->values || v >= b->values + b->size)
        awk_run_error("Internal error");
    awk_value *end = b->values + b->used;
    for (awk_value *p = v; p < end; p++) {
        if (p->flags & (V_ARRAY | V_WALKING))
            awk_free_array_contents(p);
        if (p->text && !(p->flags & V_BORROWED))
            free(p->text);
        // awk_temp_alloc hands these slots out again without clearing them, so they must be zeroed
        // here.
        p->flags = 0;
        p->number = 0;
        p->text = nullptr;
        p->extra = nullptr;
    }
    b->used = v - b->values;
    // Steps back over emptied blocks so that the next release finds its value in the current one.
    while (b->used == 0 && b->previous)
        b = b->previous;
    current_block = b;
}
