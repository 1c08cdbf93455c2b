// Shell evaluation: the tree walk, simple commands, the command search with
// its hash table, program execution, pipelines, loops and function calls.
#include "command_shell/shell.h"

#include "multicall/core.h"
#include "multicall/applet_table.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

// Evaluates parsed command trees and leaves each result in sh_exit_status. sh_run_tree is the
// recursive centre: it installs a handler, lets run_node dispatch on the node kind, then deals
// with pending traps, errexit and a requested exit. A simple command is expanded into fields,
// redirected, looked up through the hash table or PATH, and then run as a function, a built-in or
// a program. Two ways of leaving code early exist side by side: sh_skip_state unwinds break,
// continue, return and errexit by ordinary returns that callers must test, while shell exceptions
// jump to sh_current_handler, which each catcher has to restore before passing them on.
int sh_skip_state;
// Loop levels that a pending break or continue still has to pass; loop_skip_leaves counts it down,
// one step per loop.
int sh_skip_count;
int sh_loop_depth;
// Raised for the length of call_function and lowered on both its normal and its exception exit.
int sh_function_depth;
int sh_trace_fd = 2;
// The assignments in front of the running built-in, as a null-terminated array on the shell stack;
// run_found_builtin swaps it in and puts the outer one back, since a built-in such as eval can run
// further commands.
char **sh_command_environment;
// Once this is nonzero, run_program and run_subshell no longer replace or reuse the current
// process, because the shell must survive the command to run its traps.
int sh_traps_ever_set;
int sh_exit_status;
int sh_back_status;
// Read when a built-in is cut short by a signal, to form status 128 plus the number: signal 15
// gives 143.
int sh_last_signal_raised;

// ---- function blocks ---------------------------------------------------------------------
struct function_block {
    // Holders beyond the first, so a fresh block has 0 and is freed when the count drops below
    // zero. If a function unsets itself while running, the count goes 0, 1 at the call, 0 at the
    // unset, and -1 at the return, which frees it.
    int references;
    // Points into the same allocation, just behind this header, so one free releases the whole
    // tree.
    node *body;
};

// State of a two-pass copy: with measuring set, nothing is stored and used adds up the bytes
// needed; in the second pass the same walk hands out pieces of memory. Both passes must request
// the same sizes or the second would run past the block.
struct copier {
    char *memory;
    size_t used;
    int measuring;
};

static void *copy_alloc(copier *c, size_t n)
{
    // Rounds up to a multiple of 8 so that a node placed after a string stays aligned: 13 becomes
    // 16, and 16 stays 16.
    n = (n + 7) & ~(size_t)7;
    void *p = c->measuring ? nullptr : c->memory + c->used;
    c->used += n;
    return p;
}

static char *copy_string(copier *c, const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *p = (char *)copy_alloc(c, n);
    if (p)
        memcpy(p, s, n);
    return p;
}

static node *copy_node(copier *c, node *n);

static node_list *copy_list(copier *c, node_list *l)
{
    // tail points at the link to fill next, which keeps the list order without a special case for
    // the first element. While measuring, no element exists and the result stays null.
    node_list *head = nullptr, **tail = &head;
    for (; l; l = l->next) {
        node_list *e = (node_list *)copy_alloc(c, sizeof *e);
        // Must run in the measuring pass too, where its result is null, because the children's
        // sizes are counted by this call.
        node *copy = copy_node(c, l->n);
        if (e) {
            e->n = copy;
            e->next = nullptr;
            *tail = e;
            tail = &e->next;
        }
    }
    return head;
}

// Gives the size of the struct that really lies behind a node of this kind. Copying sizeof(node)
// instead could read beyond a smaller allocation, so a new node kind with its own struct needs a
// case here and in copy_node.
static size_t node_size(int kind)
{
    switch (kind) {
    case N_SIMPLE: return sizeof(node_simple);
    case N_PIPELINE: return sizeof(node_pipeline);
    case N_REDIRECTED: case N_BACKGROUND: case N_SUBSHELL: return sizeof(node_redirected);
    case N_AND: case N_OR: case N_SEQUENCE: case N_WHILE: case N_UNTIL: return sizeof(node_binary);
    case N_IF: return sizeof(node_if);
    case N_FOR: return sizeof(node_for);
    case N_CASE: return sizeof(node_case);
    case N_CASE_ITEM: return sizeof(node_case_item);
    case N_FUNCTION: return sizeof(node_function);
    case N_WORD: return sizeof(node_word);
    case N_HEREDOC: case N_HEREDOC_LITERAL: return sizeof(node_heredoc);
    case N_NOT: return sizeof(node_not);
    default: return sizeof(node_file);
    }
}

static node *copy_node(copier *c, node *n)
{
    if (!n)
        return nullptr;
    // The recursion follows nesting and also the next links of words, items and redirections, so a
    // long list goes as deep as a nested one.
    sh_check_depth();
    node *m = (node *)copy_alloc(c, node_size(n->kind));
    // Stands in as the destination while measuring, so that the switch below can be shared by both
    // passes.
    node tmp;
    memset(&tmp, 0, sizeof tmp);
    node *d = m ? m : &tmp;
    // Brings over the kind and the plain values; the pointers copied along still refer to the
    // parser's tree, so the switch must replace each one that the copy will follow.
    memcpy(d, n, node_size(n->kind));
    switch (n->kind) {
    case N_SIMPLE:
        d->simple.assigns = copy_node(c, n->simple.assigns);
        d->simple.args = copy_node(c, n->simple.args);
        d->simple.redirs = copy_node(c, n->simple.redirs);
        break;
    case N_PIPELINE:
        d->pipeline.members = copy_list(c, n->pipeline.members);
        break;
    case N_REDIRECTED: case N_BACKGROUND: case N_SUBSHELL:
        d->redirected.body = copy_node(c, n->redirected.body);
        d->redirected.redirs = copy_node(c, n->redirected.redirs);
        break;
    case N_AND: case N_OR: case N_SEQUENCE: case N_WHILE: case N_UNTIL:
        d->binary.left = copy_node(c, n->binary.left);
        d->binary.right = copy_node(c, n->binary.right);
        break;
    case N_IF:
        d->if_clause.condition = copy_node(c, n->if_clause.condition);
        d->if_clause.then_part = copy_node(c, n->if_clause.then_part);
        d->if_clause.else_part = copy_node(c, n->if_clause.else_part);
        break;
    case N_FOR:
        d->for_loop.words = copy_node(c, n->for_loop.words);
        d->for_loop.body = copy_node(c, n->for_loop.body);
        d->for_loop.var = copy_string(c, n->for_loop.var);
        break;
    case N_CASE:
        d->case_clause.subject = copy_node(c, n->case_clause.subject);
        d->case_clause.items = copy_node(c, n->case_clause.items);
        break;
    case N_CASE_ITEM:
        d->item.next = copy_node(c, n->item.next);
        d->item.patterns = copy_node(c, n->item.patterns);
        d->item.body = copy_node(c, n->item.body);
        break;
    case N_FUNCTION:
        d->function.body = copy_node(c, n->function.body);
        d->function.name = copy_string(c, n->function.name);
        break;
    case N_WORD:
        d->word.next = copy_node(c, n->word.next);
        d->word.text = copy_string(c, n->word.text);
        d->word.substitutions = copy_list(c, n->word.substitutions);
        break;
    case N_HEREDOC: case N_HEREDOC_LITERAL:
        d->heredoc.next = copy_node(c, n->heredoc.next);
        d->heredoc.document = copy_node(c, n->heredoc.document);
        break;
    case N_NOT:
        d->negate.command = copy_node(c, n->negate.command);
        break;
    default:
        d->file.next = copy_node(c, n->file.next);
        d->file.target = copy_node(c, n->file.target);
        // The expansion result belongs to one execution and would dangle in a body that outlives
        // it, so the copy starts without one.
        d->file.expanded = nullptr;
        break;
    }
    return m;
}

// Moves a function body off the parser's stack memory, which is released after the defining
// command, into one heap block. The first walk finds the size, the second fills the space after
// the header.
static function_block *copy_function_body(node *body)
{
    copier measure = {nullptr, 0, 1};
    copy_node(&measure, body);
    function_block *f = (function_block *)must_alloc(sizeof(function_block) + measure.used + 8);
    copier c = {(char *)(f + 1), 0, 0};
    f->references = 0;
    f->body = copy_node(&c, body);
    return f;
}

static void release_function(function_block *f)
{
    if (f && --f->references < 0)
        free(f);
}

// ---- command hash table ------------------------------------------------------------------
struct hash_entry {
    hash_entry *next;
    int kind;
    // For a program, the position of its directory in PATH, counted from 0 and including entries
    // with a %option; the full file name is rebuilt from it when needed.
    int index;
    const builtin_entry *builtin;
    function_block *function;
    // Set on programs whose place may be stale: lookup_command then ignores the entry and searches
    // again, and remember_command clears the mark.
    int rehash;
    // The name runs on past the struct. Allocating sizeof plus the length is enough, as this one
    // element pays for the terminator.
    char name[1];
};
enum { HASH_BUCKETS = 31 };
static hash_entry *hash_table[HASH_BUCKETS];

// The first character counts extra, shifted by four. For "ls" that is 1728 + 108 + 115 = 1951, and
// 1951 % 31 gives bucket 29. An empty name lands in bucket 0.
static unsigned hash_command(const char *name)
{
    unsigned h = (unsigned char)*name << 4;
    for (const char *p = name; *p; p++)
        h += (unsigned char)*p;
    return (h & 0x7fff) % HASH_BUCKETS;
}

// Returns the address of the link that points to the entry, not the entry itself, so that a caller
// can unlink it. For an unknown name this is the null link at the end of the chain, which is where
// add_hash attaches a new entry.
static hash_entry **find_hash(const char *name)
{
    hash_entry **link = &hash_table[hash_command(name)];
    for (; *link; link = &(*link)->next)
        if (!strcmp((*link)->name, name))
            return link;
    return link;
}

// A subshell's first few entries: a $(echo) child that allocated its
// command's entry would copy the allocator's pages. Only subshells take
// them, so every child of the top shell finds them all free.
enum { CHILD_ENTRIES = 4, CHILD_ENTRY_SIZE = 64 };
alignas(hash_entry) static char child_entries[CHILD_ENTRIES][CHILD_ENTRY_SIZE];
// Bit i is set while child_entries[i] is in use.
static unsigned child_entries_used;

// Slot number of an entry inside the static array, or -1 for one from the heap. The comparison
// uses integers because ordering pointers into different objects is not defined.
static int child_entry_index(const hash_entry *e)
{
    uintptr_t at = (uintptr_t)e, first = (uintptr_t)child_entries;
    return at >= first && at < first + sizeof child_entries ? (int)((at - first) / CHILD_ENTRY_SIZE) : -1;
}

static hash_entry *new_entry(size_t size)
{
    // With 8-byte pointers the struct takes 40 bytes, so names of up to 24 characters fit a slot.
    // Longer names, or a fifth entry, go to the heap.
    if (sh_subshell_level > 0 && size <= CHILD_ENTRY_SIZE)
        for (int i = 0; i < CHILD_ENTRIES; i++)
            if (!(child_entries_used & (1u << i))) {
                child_entries_used |= 1u << i;
                memset(child_entries[i], 0, CHILD_ENTRY_SIZE);
                return (hash_entry *)child_entries[i];
            }
    return (hash_entry *)must_alloc_zeroed(size);
}

// Finds or creates the entry. An existing one comes back with its old kind and contents, which the
// caller has to deal with before overwriting them; a function block in particular must be released
// first.
static hash_entry *add_hash(const char *name)
{
    hash_entry **link = find_hash(name);
    if (*link)
        return *link;
    size_t n = strlen(name);
    hash_entry *e = new_entry(sizeof *e + n);
    memcpy(e->name, name, n + 1);
    e->kind = CMD_UNKNOWN;
    *link = e;
    return e;
}

// Unlinks an entry and gives its memory back to where it came from. It does not release a function
// block, so the caller does that beforehand. Afterwards *link already refers to the following
// entry.
static void delete_hash(hash_entry **link)
{
    hash_entry *e = *link;
    *link = e->next;
    int slot = child_entry_index(e);
    if (slot >= 0)
        child_entries_used &= ~(1u << slot);
    else
        free(e);
}

static void delete_entries(int builtins_too)
{
    // An interrupt that jumped out between unlinking and freeing would leave the table half
    // changed.
    sh_hold_interrupts();
    for (int i = 0; i < HASH_BUCKETS; i++) {
        hash_entry **link = &hash_table[i];
        while (*link) {
            if ((*link)->kind == CMD_PROGRAM || (builtins_too && (*link)->kind == CMD_BUILTIN))
                delete_hash(link);
            else
                link = &(*link)->next;
        }
    }
    sh_release_interrupts();
}

static void delete_programs(void)
{
    delete_entries(0);
}

// Whether a PATH value has a %builtin entry. Its own loop: a $(...) child
// looks up its command here, and the C library's search would be one more
// page of code for the child to map.
static int places_builtins(const char *path)
{
    for (const char *p = path; *p; p++)
        if (p[0] == '%' && p[1] == 'b' && p[2] == 'u' && p[3] == 'i' && p[4] == 'l' && p[5] == 't' &&
            p[6] == 'i' && p[7] == 'n')
            return 1;
    return 0;
}

// A new PATH forgets every remembered program; built-ins too when either
// value places them with %builtin.
void sh_path_changed(const char *new_value)
{
    const char *old = sh_lookup_value("PATH");
    // Built-ins have to go in both directions: the old PATH may have let a program hide one, or
    // the new one may.
    int located = (new_value && places_builtins(new_value)) || (old && places_builtins(old));
    delete_entries(located);
}

// Keeps the entries, so that `hash` can still list them with a star, but makes the next lookup of
// each program search PATH again.
void sh_hash_mark_rehash(void)
{
    for (int i = 0; i < HASH_BUCKETS; i++)
        for (hash_entry *e = hash_table[i]; e; e = e->next)
            if (e->kind == CMD_PROGRAM)
                e->rehash = 1;
}

static function_block *find_function(const char *name)
{
    hash_entry *e = *find_hash(name);
    return e && e->kind == CMD_FUNCTION ? e->function : nullptr;
}

int sh_unset_function(const char *name)
{
    hash_entry **link = find_hash(name);
    if (*link && (*link)->kind == CMD_FUNCTION) {
        sh_hold_interrupts();
        // The block goes first, since delete_hash would lose the last pointer to it. A call in
        // progress holds its own reference and keeps the body alive.
        release_function((*link)->function);
        delete_hash(link);
        sh_release_interrupts();
    }
    return 0;
}

static void define_function(const char *name, node *body)
{
    sh_hold_interrupts();
    // The copy is complete before the table is touched. Redefining a function from inside itself
    // therefore works: the new body is stored while the running call finishes the old one.
    function_block *f = copy_function_body(body);
    hash_entry *e = add_hash(name);
    // The table's reference to the former body is dropped here; an entry for a program or built-in
    // of this name is simply turned into a function.
    if (e->kind == CMD_FUNCTION)
        release_function(e->function);
    e->kind = CMD_FUNCTION;
    e->function = f;
    e->rehash = 0;
    sh_release_interrupts();
}

// Next entry of a PATH value: the directory (without a %option) goes to
// buffer; returns null when the value is used up.
const char *sh_next_path_entry(const char **path, char *buffer, size_t size, const char **option)
{
    const char *p = *path;
    // Null marks the end of the list, while an empty string is still one entry. So "" yields a
    // single empty directory, meaning the current one, and "/bin:" yields "/bin" and then an empty
    // entry.
    if (!p)
        return nullptr;
    const char *end = strchr(p, ':');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    *path = end ? end + 1 : nullptr;
    const char *percent = (const char *)memchr(p, '%', n);
    *option = percent ? percent + 1 : nullptr;
    size_t dir = percent ? (size_t)(percent - p) : n;
    // A directory too long for the buffer is cut short, leaving room for the terminator.
    if (dir >= size)
        dir = size - 1;
    memcpy(buffer, p, dir);
    buffer[dir] = 0;
    return buffer;
}

// Keeps a program's place in PATH or a built-in for the next lookup.
static void remember_command(const char *name, const command_description *d)
{
    // Overwrites whatever the entry held, which is why callers must first make sure, through
    // may_store, that it is not a function.
    hash_entry *h = add_hash(name);
    h->kind = d->kind;
    if (d->kind == CMD_PROGRAM)
        h->index = d->index;
    else
        h->builtin = d->builtin;
    h->rehash = 0;
}

// The search of PATH, apart from lookup_command: its buffers take two pages
// of stack, which every lookup answered from the table or the built-ins
// would otherwise reach past, and which a forked child would have to copy.
__attribute__((noinline)) static void search_path(const char *name, command_description *d, int mode,
                                                  const char *path, hash_entry *e, int may_store,
                                                  const builtin_entry *b)
{
    char dir[4096];
    const char *option;
    int index = 0;
    // The last errno other than a plain absence. It makes the final message say, for example, that
    // permission was denied rather than that nothing was found.
    int remembered = 0;
    // index also advances past entries skipped with continue, so it stays equal to the position
    // that sh_try_exec_path and the listings count to.
    for (const char *p = path; sh_next_path_entry(&p, dir, sizeof dir, &option); index++) {
        if (option && !strncmp(option, "builtin", 7)) {
            if (b) {
                d->kind = CMD_BUILTIN;
                d->builtin = b;
                return;
            }
            continue;
        }
        int func_entry = option && !strncmp(option, "func", 4);
        // Entries with an unknown option are passed over, and function directories too when the
        // caller asked for functions to be ignored.
        if (option && (!func_entry || (mode & 4)))
            continue;
        char full[4096 + 256];
        snprintf(full, sizeof full, "%s%s%s", dir, *dir ? "/" : "", name);
        struct stat st;
        if (func_entry) {
            // the file is read like "." and must define the function
            if (stat(full, &st) < 0 || !S_ISREG(st.st_mode))
                continue;
            char *argv[] = {(char *)".", full, nullptr};
            const builtin_entry *dot = sh_find_builtin(".");
            dot->run(2, argv);
            // Running the file entered the function in the table through define_function, so
            // nothing is left to remember here.
            function_block *f = find_function(name);
            if (!f)
                sh_error("%s not defined in %s", name, full);
            d->kind = CMD_FUNCTION;
            d->function = f;
            return;
        }
        if (stat(full, &st) < 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                remembered = errno;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            // A directory or device of that name does not end the search; it only decides the
            // message if no later entry matches.
            remembered = EACCES;
            continue;
        }
        d->kind = CMD_PROGRAM;
        d->index = index;
        if (may_store)
            remember_command(name, d);
        return;
    }
    // A remembered program that can no longer be found is forgotten, so that the stale position is
    // not used again.
    if (e && e->kind == CMD_PROGRAM)
        delete_hash(find_hash(name));
    d->kind = CMD_UNKNOWN;
    if (mode & 1)
        sh_warning("%s: %s", name, remembered ? strerror(remembered) : "not found");
}

// Decides what a command name stands for and fills d. In mode, 1 reports a failure, 2 checks that
// a name with a slash exists, and 4 ignores functions; `command` uses 5 to combine the first and
// last. A null path means the PATH variable. The order is a slash, the table, built-ins, then the
// PATH search.
static void lookup_command(const char *name, command_description *d, int mode, const char *path)
{
    d->builtin = nullptr;
    d->function = nullptr;
    // Stays -1 for a name with a slash, which tells later code to use the name as it is.
    d->index = -1;
    if (strchr(name, '/')) {
        d->kind = CMD_PROGRAM;
        struct stat st;
        // Without this bit the name is accepted unseen and a missing file shows up when it is
        // executed.
        if ((mode & 2) && stat(name, &st) < 0) {
            d->kind = CMD_UNKNOWN;
            if (mode & 1)
                sh_warning("%s: %s", name, "not found");
        }
        return;
    }
    const char *current = sh_lookup_value("PATH");
    if (!current)
        current = "";
    // Compared by content, so a command prefixed with PATH set to its present value still profits
    // from the table.
    int other_path = path && strcmp(path, current) != 0;
    if (!path)
        path = current;
    hash_entry *e = *find_hash(name);
    if (e) {
        // A stored position counts in the current PATH and is useless for another one, and a
        // function must not answer when the caller wants to see past it.
        int excluded = (e->kind == CMD_FUNCTION && (mode & 4)) || (e->kind == CMD_PROGRAM && other_path);
        if (!excluded && !e->rehash && e->kind != CMD_UNKNOWN) {
            d->kind = e->kind;
            d->index = e->index;
            d->builtin = e->builtin;
            d->function = e->function;
            return;
        }
    }
    // A result from another path would give later commands a wrong position, and storing over a
    // function, as `command name` could, would destroy its definition.
    int may_store = !other_path && !(e && e->kind == CMD_FUNCTION);
    const builtin_entry *b = sh_find_builtin(name);
    // With a %builtin entry in PATH, built-ins that are not regular are
    // found at that entry's place in the search.
    int located = places_builtins(path);
    if (b && (!located || (sh_builtin_flags(b) & BI_REGULAR))) {
        d->kind = CMD_BUILTIN;
        d->builtin = b;
        if (may_store)
            remember_command(name, d);
        return;
    }
    search_path(name, d, mode, path, e, may_store, b);
}

int sh_hash_builtin(int argc, char **argv)
{
    int c;
    int reset = 0;
    while ((c = sh_next_builtin_option("r")))
        reset = 1;
    if (reset) {
        // Functions and built-ins remain; only remembered file locations are dropped.
        delete_programs();
        return 0;
    }
    char **names = sh_builtin_argptr;
    if (!*names) {
        const char *path = sh_lookup_value("PATH");
        for (int i = 0; i < HASH_BUCKETS; i++)
            for (hash_entry *e = hash_table[i]; e; e = e->next) {
                if (e->kind != CMD_PROGRAM)
                    continue;
                const char *p = path;
                char dir[4096];
                const char *option;
                // The entry is read before k is compared, so the loop ends with the wanted
                // directory in dir. For index 1 it reads entry 0, goes on because 0 < 1, reads
                // entry 1 and stops.
                for (int k = 0; sh_next_path_entry(&p, dir, sizeof dir, &option) && k < e->index; k++)
                    ;
                printf("%s%s%s%s\n", dir, *dir ? "/" : "", e->name, e->rehash ? "*" : "");
            }
        return 0;
    }
    int status = 0;
    for (; *names; names++) {
        hash_entry **link = find_hash(*names);
        // Dropping the old entry first forces a real search. Mode 1 then reports a name that is
        // not found, and the remaining names are still processed.
        if (*link && (*link)->kind == CMD_PROGRAM)
            delete_hash(link);
        command_description d;
        lookup_command(*names, &d, 1, nullptr);
        if (d.kind == CMD_UNKNOWN)
            status = 1;
    }
    return status;
}

// Describes a name in the order the shell resolves it: keyword, alias, then the command lookup.
// verbose prints a sentence; otherwise the output is the bare name, the path or an alias
// definition. Returns 127 when nothing matches.
int sh_describe_name(const char *name, const char *path, int verbose)
{
    if (verbose)
        printf("%s", name);
    if (sh_is_keyword(name)) {
        printf(verbose ? " is a shell keyword\n" : "%s\n", name);
        return 0;
    }
    const char *alias_value;
    void *entry;
    if (sh_alias_value_for_describe(name, &alias_value)) {
        (void)entry;
        if (verbose)
            printf(" is an alias for %s\n", alias_value);
        else
            printf("alias %s=%s\n", name, sh_single_quote(alias_value));
        return 0;
    }
    hash_entry *e = *find_hash(name);
    // Has to be taken before the lookup, which may itself remember the program and would make each
    // one look tracked.
    int tracked = e && e->kind == CMD_PROGRAM && !e->rehash && !path;
    command_description d;
    // Mode 2 makes a name with a slash count only if the file exists, and keeps the lookup silent
    // because the message is printed below.
    lookup_command(name, &d, 2, path);
    switch (d.kind) {
    case CMD_PROGRAM: {
        char full[4096 + 256];
        if (d.index < 0) {
            snprintf(full, sizeof full, "%s", name);
        } else {
            const char *p = path ? path : sh_lookup_value("PATH");
            char dir[4096];
            const char *option;
            for (int k = 0; sh_next_path_entry(&p, dir, sizeof dir, &option) && k < d.index; k++)
                ;
            snprintf(full, sizeof full, "%s%s%s", dir, *dir ? "/" : "", name);
        }
        if (verbose)
            printf(" is%s %s\n", tracked ? " a tracked alias for" : "", full);
        else
            printf("%s\n", full);
        return 0;
    }
    case CMD_FUNCTION:
        printf(verbose ? " is a shell function\n" : "%s\n", name);
        return 0;
    case CMD_BUILTIN:
        if (verbose)
            printf(" is a %sshell builtin\n", (sh_builtin_flags(d.builtin) & BI_SPECIAL) ? "special " : "");
        else
            printf("%s\n", name);
        return 0;
    default:
        if (verbose)
            printf(": not found\n");
        return 127;
    }
}

// ---- running programs ------------------------------------------------------------------
// Tries each place PATH gives (from entry `index`) and returns the errno that
// explains the failure. It writes only its own stack, so a vfork child can
// run it.
int sh_try_exec_path(char **argv, char **envp, const char *path, int index)
{
    const char *name = argv[0];
    int error = ENOENT;
    auto try_exec = [&](const char *file) {
        // Comes back only on failure, so everything after it handles an error.
        execve(file, argv, envp);
        int e = errno;
        // The file is executable but has no format the kernel knows, so it is taken as a script
        // and given to this same binary under a shell name.
        if (e == ENOEXEC) {
            int n = 0;
            while (argv[n])
                n++;
            char *args[n + 3];
            // A build with only one of the shell's two names runs under that one.
            args[0] = (char *)(find_applet("ash") >= 0 ? "ash" : "sh");
            args[1] = (char *)file;
            // Going up to n copies the terminating null as well. For argv {"foo", "x"}, n is 2 and
            // the result is {"ash", "/bin/foo", "x", null}.
            for (int i = 1; i <= n; i++)
                args[i + 1] = argv[i];
            execve("/proc/self/exe", args, envp);
            e = errno;
        }
        // Absence in one directory must not hide a more telling error, such as EACCES, met in
        // another; with no such error the initial ENOENT stands.
        if (e != ENOENT && e != ENOTDIR)
            error = e;
    };
    if (strchr(name, '/')) {
        try_exec(name);
        return error;
    }
    char dir[4096];
    const char *option;
    int k = 0;
    for (const char *p = path ? path : ""; sh_next_path_entry(&p, dir, sizeof dir, &option); k++) {
        // Entries before index were already searched without success. An index of -1 skips none.
        // Entries with a %option hold no programs to execute.
        if (k < index || option)
            continue;
        char full[4096 + 256];
        snprintf(full, sizeof full, "%s%s%s", dir, *dir ? "/" : "", name);
        try_exec(full);
    }
    return error;
}

// The shell's usual codes: 127 for a command not found, 126 for one that may not be executed, and
// 2 for other failures. ENOTDIR needs no case because sh_try_exec_path never returns it.
int sh_exec_failure_status(int error)
{
    return error == ENOENT ? 127 : error == EACCES ? 126 : 2;
}

// Without strerror's locale look-up, which a vfork child must not make.
const char *sh_exec_failure_text(int error)
{
    if (error == ENOENT || error == ENOTDIR)
        return "not found";
    const char *text = strerrordesc_np(error);
    return text ? text : "Unknown error";
}

// Replaces the process with the program or raises an exception; it never returns to the caller. A
// null path stands for the PATH variable.
[[noreturn]] void sh_exec_from_path(char **argv, const char *path, int index)
{
    sh_drop_all_saved(1);
    char **envp = sh_list_variables(V_EXPORT, V_UNSET);
    if (!path && !strchr(argv[0], '/'))
        path = sh_lookup_value("PATH");
    int error = sh_try_exec_path(argv, envp, path, index);
    // Stored before the exception is raised, since the jump leaves no return value to carry the
    // status.
    sh_exit_status = sh_exec_failure_status(error);
    sh_raise_exec_failure("%s: %s", argv[0], sh_exec_failure_text(error));
}

// ---- built-in calls ---------------------------------------------------------------------------
char **sh_builtin_argptr;

// Runs a built-in under its own handler, so that an error inside it comes back as *caught instead
// of unwinding the caller. The return value is then -1 and the reason is in sh_exception_kind;
// run_found_builtin decides whether to pass it on.
static int call_builtin(const builtin_entry *b, int argc, char **argv, int *caught)
{
    shell_handler handler;
    // These saved values are not changed after setjmp, so they are still valid when a jump returns
    // there.
    shell_handler *saved = sh_current_handler;
    const char *saved_script = sh_script_name;
    int saved_held = sh_interrupts_held;
    *caught = 0;
    if (setjmp(handler.context)) {
        // The frame's handler must be unhooked before anything else can throw, or the jump would
        // land here again.
        sh_current_handler = saved;
        sh_script_name = saved_script;
        *caught = 1;
        fflush(stdout);
        clearerr(stdout);
        (void)saved_held;
        return -1;
    }
    sh_current_handler = &handler;
    // Messages from the built-in carry its own name. For a command without words argv[0] is null
    // and the script name stays.
    sh_script_name = argv[0] && *argv[0] ? argv[0] : saved_script;
    sh_builtin_argptr = argv + 1;
    sh_reset_builtin_options(argv);
    int status = b->run(argc, argv);
    // Output is flushed here so that a write error, such as a full disk, counts against this
    // built-in. Clearing the error keeps it from being blamed on the next one.
    if ((__fpending(stdout) && fflush(stdout) != 0) || ferror_unlocked(stdout)) {
        status |= 1;
        clearerr(stdout);
    }
    sh_current_handler = saved;
    sh_script_name = saved_script;
    return status;
}

// ---- function calls -----------------------------------------------------------------------------
static void call_function(function_block *f, int argc, char **argv, int flags)
{
    sh_check_depth();
    positional_parameters saved_params = sh_positionals;
    local_record *saved_locals = sh_local_list;
    shell_handler handler;
    shell_handler *saved_handler = sh_current_handler;
    sh_hold_interrupts();
    if (setjmp(handler.context)) {
        sh_current_handler = saved_handler;
        sh_function_depth--;
        // Kept aside during the clean-up and thrown again at the end, with the outer handler
        // already in place.
        int kind = sh_exception_kind;
        sh_restore_locals(sh_local_list);
        sh_local_list = saved_locals;
        sh_free_positional(&sh_positionals);
        sh_positionals = saved_params;
        release_function(f);
        // A return ends at the function that executed it; other skip bits stay set for the
        // callers.
        sh_skip_state &= ~SKIP_RETURN;
        sh_throw_shell_exception(kind);
    }
    sh_current_handler = &handler;
    // A fresh list collects the locals of this call alone, so restoring it does not touch those of
    // an enclosing function.
    sh_local_list = nullptr;
    // Keeps the body in memory even if the function is redefined or unset while it runs.
    f->references++;
    sh_function_depth++;
    sh_positionals.count = argc - 1;
    sh_positionals.values = argv + 1;
    // The values lie in the caller's argv on the shell stack, so they are marked as not belonging
    // to this structure.
    sh_positionals.owned = 0;
    sh_positionals.optind = 1;
    sh_positionals.optoff = -1;
    sh_release_interrupts();
    // The exit flag is held back: with it the tree would end the shell instead of returning here
    // to restore the parameters and locals.
    sh_run_tree(f->body, flags & EV_TESTED);
    sh_hold_interrupts();
    sh_current_handler = saved_handler;
    sh_function_depth--;
    sh_restore_locals(sh_local_list);
    sh_local_list = saved_locals;
    sh_free_positional(&sh_positionals);
    sh_positionals = saved_params;
    release_function(f);
    sh_skip_state &= ~SKIP_RETURN;
    sh_release_interrupts();
}

// ---- simple commands -----------------------------------------------------------------------------
static int count_fields(field_list *f)
{
    int n = 0;
    for (; f; f = f->next)
        n++;
    return n;
}

// Builds a null-terminated argv on the shell stack. It points at the fields' own text, so both are
// gone once the caller releases its mark.
static char **fields_to_argv(field_list *f, int *argc)
{
    int n = count_fields(f);
    char **argv = (char **)sh_stack_alloc((n + 1) * sizeof(char *));
    for (int i = 0; i < n; i++, f = f->next)
        argv[i] = f->text;
    argv[n] = nullptr;
    *argc = n;
    return argv;
}

static void trace_command(field_list *assigns, field_list *args)
{
    stack_mark m;
    sh_mark_stack(&m);
    const char *ps4 = sh_lookup_value("PS4");
    char *p4 = ps4 ? sh_expand_prompt_text(ps4) : sh_empty_string;
    // The two extra bytes are for the newline and for the terminator sprintf writes; each word
    // adds one for its separator. With the prompt "+ " and `echo hi` this reserves 4 + 5 + 3 = 12
    // bytes for the 10 of "+ echo hi" and its newline.
    size_t total = strlen(p4) + 2;
    for (field_list *f = assigns; f; f = f->next)
        total += strlen(f->text) + 1;
    for (field_list *f = args; f; f = f->next)
        total += strlen(f->text) + 1;
    char *buffer = (char *)sh_stack_alloc(total);
    char *w = buffer;
    w += sprintf(w, "%s", p4);
    int first = 1;
    for (field_list *f = assigns; f; f = f->next) {
        w += sprintf(w, first ? "%s" : " %s", f->text);
        first = 0;
    }
    for (field_list *f = args; f; f = f->next) {
        w += sprintf(w, first ? "%s" : " %s", f->text);
        first = 0;
    }
    *w++ = '\n';
    // The line is assembled first and handed over in one call, rather than word by word.
    full_write(sh_trace_fd, buffer, w - buffer);
    sh_release_to_mark(&m);
}

static void set_assignments(field_list *assigns, int flags)
{
    for (field_list *f = assigns; f; f = f->next)
        sh_set_assignment(f->text, flags);
}

// A simple command between its phases.
struct sh_simple_command {
    field_list *args;       // the expanded words
    field_list *assigns;    // the expanded assignments
    const char *path;       // the search path: an assignment's, or command -p's
    char **argv;            // the words run, past a plain `command` prefix
    int argc;
    command_description d;
    // Comes from the first word alone, so a built-in reached through `command` is not treated as
    // special and its errors do not end the script.
    int special;
    // Set for `exec` and also for `command exec`; it makes the redirections permanent and exports
    // the assignments if a command follows.
    int is_exec;
};

// Words after export, local, readonly, ... that look like assignments keep
// their tildes and are not split.
static void expand_arguments(node *n, sh_simple_command *c)
{
    field_chain achain = {nullptr, &c->args};
    node *first = n->simple.args;
    int assign_builtin = 0;
    // A first-letter test that spares most commands the search through the built-ins.
    if (first && strchr("aelr", first->word.text[0])) {
        const builtin_entry *b = sh_find_builtin(first->word.text);
        assign_builtin = b && (sh_builtin_flags(b) & BI_ASSIGN);
    }
    for (node *w = first; w; w = w->word.next) {
        int is_assign = 0;
        if (assign_builtin && w != first) {
            int len = sh_valid_name(w->word.text);
            // Judged on the unexpanded word: in `export A=$x` the name is 1 long and followed by
            // '=', so a value with spaces stays whole, while `export $x` is split as usual.
            is_assign = len && w->word.text[len] == '=';
        }
        sh_expand_word(w, &achain, is_assign ? EX_ASSIGN_TILDES : (EX_SPLIT | EX_TILDE));
    }
}

// Each assignment sees the ones before it; a PATH among them is the search path.
static void expand_assignments(node *n, sh_simple_command *c)
{
    field_chain vchain = {nullptr, &c->assigns};
    for (node *w = n->simple.assigns; w; w = w->word.next) {
        // This makes `A=1 B=$A` give B the value 1, though A is not yet a shell variable at this
        // point.
        sh_set_earlier_assignments(c->assigns);
        sh_expand_word(w, &vchain, EX_ASSIGN_TILDES);
    }
    sh_set_earlier_assignments(nullptr);
    // There is no break, so the last of several PATH assignments wins.
    for (field_list *f = c->assigns; f; f = f->next)
        if (!strncmp(f->text, "PATH=", 5))
            c->path = f->text + 5;
}

static int find_after_command(sh_simple_command *c);

// What the first word names; `command` with only -p options looks up the
// word after it instead.
static void find_simple_command(sh_simple_command *c, char **argv, int argc)
{
    // With no words at all, only assignments or redirections, the line still runs as a built-in,
    // through the same code as the others.
    c->d.kind = CMD_BUILTIN;
    c->d.builtin = &sh_no_word_builtin;
    c->special = 0;
    c->is_exec = 0;
    c->argv = argv;
    c->argc = argc;
    if (!argc)
        return;
    // Mode 1 prints the message for an unknown name, so run_simple only has to set the status.
    lookup_command(argv[0], &c->d, 1, c->path);
    if (c->d.kind != CMD_BUILTIN)
        return;
    c->special = sh_builtin_flags(c->d.builtin) & BI_SPECIAL;
    if (argv[0][0] == 'e' && !strcmp(argv[0], "exec"))
        c->is_exec = 1;
    // `command command ...` looks up past each of them in turn.
    while (c->d.kind == CMD_BUILTIN && !strcmp(c->argv[0], "command") && find_after_command(c))
        ;
}

// Looks up the word after a `command` with only -p options; 0 when there is
// none or other options stay with the built-in.
static int find_after_command(sh_simple_command *c)
{
    char **argv = c->argv;
    int argc = c->argc;
    int i = 1;
    const char *cpath = c->path;
    int plain = 1;
    while (i < argc && argv[i][0] == '-') {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        const char *q = argv[i] + 1;
        while (*q == 'p')
            q++;
        // A lone "-" or a letter other than p, as in `command -v ls`, leaves the whole line to the
        // `command` built-in.
        if (*q || q == argv[i] + 1) {
            plain = 0;
            break;
        }
        cpath = "/bin:/usr/bin";
        i++;
    }
    if (plain && i < argc) {
        // For `command -p -- ls -l`, i ends at 3, so argv starts at "ls" and argc becomes 5 - 3 =
        // 2. Mode 5 looks past functions, which is the point of `command`.
        c->argv = argv + i;
        c->argc = argc - i;
        lookup_command(c->argv[0], &c->d, 5, cpath);
        c->path = cpath;
        if (c->d.kind == CMD_BUILTIN && !strcmp(c->argv[0], "exec"))
            c->is_exec = 1;
        return 1;
    }
    return 0;
}

// Assignments before a special built-in (or none) stay; before exec with a
// command they are exported; before others they last for the command only.
static void run_found_builtin(sh_simple_command *c)
{
    int count;
    char **env_list = fields_to_argv(c->assigns, &count);
    char **saved_env = sh_command_environment;
    sh_command_environment = env_list;
    if (c->is_exec && c->argc > 1)
        set_assignments(c->assigns, V_EXPORT);
    else if (c->special || !c->argc)
        set_assignments(c->assigns, 0);
    else
        set_assignments(c->assigns, V_TEST_ONLY);
    // Collects children that have already ended, without blocking.
    sh_reap_without_waiting();
    int caught;
    int status = call_builtin(c->d.builtin, c->argc, c->argv, &caught);
    sh_command_environment = saved_env;
    if (caught) {
        int kind = sh_exception_kind;
        // These end the shell or the subshell, so they pass through before the status is touched.
        if (kind == EXC_EXEC || kind == EXC_EXIT)
            sh_throw_shell_exception(kind);
        sh_exit_status = kind == EXC_INTERRUPT ? 130 : kind == EXC_SIGNAL ? 128 + sh_last_signal_raised : 2;
        // An error in a special built-in goes on to the outer handler; one in an ordinary built-in
        // stops here and leaves only its status.
        if (kind == EXC_INTERRUPT || c->special)
            sh_throw_shell_exception(kind);
        // The jump may have skipped the releases that matched earlier holds, so the count starts
        // afresh and an interrupt that was waiting is delivered now.
        sh_interrupts_held = 0;
        if (sh_pending_interrupt)
            sh_raise_interrupt();
    } else {
        // Statuses are one byte: 256 becomes 0 and -1 becomes 255.
        sh_exit_status = status & 0xff;
    }
}

// A program: exec'd in place when nothing follows, else in a child waited for.
static void run_program(sh_simple_command *c, node *n, int flags)
{
    // With nothing left to do afterwards, this process becomes the program and a fork is saved;
    // this branch does not return.
    if ((flags & EV_EXIT) && !sh_traps_ever_set) {
        set_assignments(c->assigns, V_EXPORT);
        sh_exec_from_path(c->argv, c->path, c->d.index);
    }
    sh_hold_interrupts();
    job *j = sh_make_job(1);
    // Assignments must reach the program without changing this shell's variables, so they need a
    // forked child that can make them for itself. Without them, and without job control, the path
    // and environment are prepared here and the program is spawned directly.
    if (!c->assigns && !sh_job_control_active) {
        const char *path = c->path;
        if (!path && !strchr(c->argv[0], '/'))
            path = sh_lookup_value("PATH");
        sh_spawn_program(j, n, c->argv, sh_list_variables(V_EXPORT, V_UNSET), path, c->d.index);
    } else if (sh_fork_child(j, n, FORK_FG) == 0) {
        sh_release_interrupts();
        set_assignments(c->assigns, V_EXPORT);
        sh_exec_from_path(c->argv, c->path, c->d.index);
    }
    sh_exit_status = sh_wait_for_job(j);
    sh_release_interrupts();
}

// Runs a simple command in a fixed order: words, redirections, assignments, trace, lookup,
// execution. The lookup comes after the assignments because a PATH among them decides where to
// search. Each exit that returns undoes the redirections and releases the stack mark.
static void run_simple(node *n, int flags)
{
    stack_mark mark;
    sh_mark_stack(&mark);
    sh_back_status = 0;
    sh_simple_command c = {};
    expand_arguments(n, &c);
    int argc;
    char **argv = fields_to_argv(c.args, &argc);
    const char *last_field = nullptr;
    // Points to text on the shell stack and becomes the value of $_ at the end; argv itself may be
    // advanced past `command` in between.
    if (sh_options[OPT_INTERACTIVE] && !sh_function_depth && argc)
        last_field = argv[argc - 1];

    sh_trace_fd = 2;
    int redir_failed = sh_apply_redirections_safely(n->simple.redirs, REDIR_SAVE | REDIR_TRACE);
    expand_assignments(n, &c);
    if (sh_options[OPT_XTRACE])
        trace_command(c.assigns, c.args);
    find_simple_command(&c, argv, argc);

    // Tested before the failed redirection, so an unknown command gives 127 even if its
    // redirection failed too.
    if (c.d.kind == CMD_UNKNOWN) {
        sh_exit_status = 127;
        sh_restore_redirections(0, 0);
        sh_release_to_mark(&mark);
        return;
    }
    if (redir_failed) {
        // A redirection error on a special built-in is raised as a shell error; for other commands
        // it is just status 1.
        if (c.special)
            sh_throw_shell_exception(EXC_ERROR);
        sh_exit_status = 1;
        sh_restore_redirections(0, 0);
        sh_release_to_mark(&mark);
        return;
    }
    switch (c.d.kind) {
    case CMD_FUNCTION:
        set_assignments(c.assigns, 0);
        sh_reap_without_waiting();
        call_function(c.d.function, c.argc, c.argv, flags);
        break;
    case CMD_BUILTIN:
        run_found_builtin(&c);
        break;
    default:
        run_program(&c, n, flags);
        break;
    }
    // `exec 3>file` is meant to change the shell's own descriptors, so its redirections are kept,
    // while those of other commands are undone.
    if (c.is_exec)
        sh_restore_redirections(1, 1);
    else
        sh_restore_redirections(0, 0);
    if (last_field) {
        // Copied to the heap first, since releasing the mark gives up the memory the word lies in.
        char *copy = must_strdup(last_field);
        sh_release_to_mark(&mark);
        sh_set_variable("_", copy, 0);
        free(copy);
        return;
    }
    sh_release_to_mark(&mark);
}

// ---- compound commands ---------------------------------------------------------------------------
static void run_pipeline(node *n, int flags)
{
    int count = 0;
    for (node_list *l = n->pipeline.members; l; l = l->next)
        count++;
    sh_hold_interrupts();
    job *j = sh_make_job(count);
    int previous = -1;
    int mode = n->pipeline.background ? FORK_BG : FORK_FG;
    for (node_list *l = n->pipeline.members; l; l = l->next) {
        node *member = l->n;
        // Looking the name up in the parent puts it in the parent's table, where the children
        // inherit it and later commands find it; a lookup made in a child would be lost with it.
        // Mode 0 leaves any message to the child.
        if (member && member->kind == N_SIMPLE && member->simple.args) {
            const char *text = member->simple.args->word.text;
            if (sh_valid_name(text) && !strpbrk(text, "\x81\x82\x84\x86\x88")) {
                command_description d;
                lookup_command(text, &d, 0, nullptr);
            }
        }
        // Stays at -1 for the last member, which keeps the shell's own output.
        int fds[2] = {-1, -1};
        if (l->next && pipe(fds) < 0) {
            if (previous >= 0)
                close(previous);
            sh_error("pipe call failed");
        }
        pid_t pid = sh_fork_child(j, member, mode);
        if (pid == 0) {
            sh_release_interrupts();
            // The child writes to this pipe and must not hold its read end, or a reader's exit
            // would go unnoticed instead of raising SIGPIPE.
            if (fds[0] >= 0)
                close(fds[0]);
            // If the pipe already sits on descriptor 0, dup2 would do nothing and the close would
            // destroy it; the same holds for descriptor 1 below.
            if (previous >= 0 && previous != 0) {
                dup2(previous, 0);
                close(previous);
            }
            if (fds[1] >= 0 && fds[1] != 1) {
                dup2(fds[1], 1);
                close(fds[1]);
            }
            sh_run_tree(member, EV_EXIT);
            _exit(sh_exit_status);
        }
        // The parent has to close its copies: while any write end is open, the next member would
        // wait for more input and never see the end of file.
        if (previous >= 0)
            close(previous);
        if (fds[1] >= 0)
            close(fds[1]);
        // The read end becomes the next member's input. For `a | b | c`, a writes pipe 1, b reads
        // pipe 1 and writes pipe 2, and c reads pipe 2.
        previous = fds[0];
    }
    if (!n->pipeline.background)
        sh_exit_status = sh_wait_for_job(j);
    else
        sh_exit_status = 0;
    sh_release_interrupts();
}

static void run_subshell(node *n, int flags)
{
    sh_prepare_redirections(n->redirected.redirs);
    int background = n->kind == N_BACKGROUND;
    // The process ends after this command anyway, so its changes cannot leak into a later one and
    // the body runs here without a fork.
    if (!background && (flags & EV_EXIT) && !sh_traps_ever_set) {
        sh_apply_redirections(n->redirected.redirs, 0);
        sh_run_tree(n->redirected.body, flags);
        return;
    }
    sh_hold_interrupts();
    job *j = sh_make_job(1);
    pid_t pid = sh_fork_child(j, n, background ? FORK_BG : FORK_FG);
    if (pid == 0) {
        sh_release_interrupts();
        // A background child's status is not what the surrounding condition tests, as the parent
        // reports 0 at once, so errexit applies in it again.
        int child_flags = EV_EXIT | (background ? 0 : (flags & EV_TESTED));
        sh_apply_redirections(n->redirected.redirs, 0);
        sh_run_tree(n->redirected.body, child_flags);
        _exit(sh_exit_status);
    }
    sh_exit_status = background ? 0 : sh_wait_for_job(j);
    sh_release_interrupts();
}

static void run_redirected(node *n, int flags)
{
    int failed = sh_apply_redirections_safely(n->redirected.redirs, REDIR_SAVE);
    if (failed) {
        sh_exit_status = 1;
    } else {
        // The exit flag is masked out so that control comes back and the redirections can be
        // undone.
        sh_run_tree(n->redirected.body, flags & EV_TESTED);
    }
    // Held across the restore, so that the clean-up cannot change the body's status.
    int status = sh_exit_status;
    sh_restore_redirections(0, 0);
    sh_exit_status = status;
}

// After a break/continue: returns 1 when the loop must be left.
static int loop_skip_leaves(void)
{
    if (sh_skip_state == SKIP_CONTINUE) {
        if (--sh_skip_count > 0)
            return 1;
        sh_skip_state = 0;
        return 0;
    }
    if (sh_skip_state == SKIP_BREAK) {
        if (--sh_skip_count <= 0)
            sh_skip_state = 0;
        return 1;
    }
    return 1;
}

static void run_loop(node *n, int flags)
{
    sh_loop_depth++;
    // The loop reports the last run of its body, not the condition that ended it, and 0 if the
    // body never ran.
    int status = 0;
    int until = n->kind == N_UNTIL;
    for (;;) {
        sh_run_tree(n->binary.left, EV_TESTED);
        if (sh_skip_state) {
            if (loop_skip_leaves()) {
                status = sh_exit_status;   // a return in the condition keeps its status
                break;
            }
            continue;
        }
        // `while` stops on a nonzero status and `until` on zero: for status 0 the test is 0 != 0
        // in a while loop, which goes on, and 0 != 1 in an until loop, which stops.
        if ((sh_exit_status != 0) != until)
            break;
        sh_run_tree(n->binary.right, flags & EV_TESTED);
        status = sh_exit_status;
        if (sh_skip_state && loop_skip_leaves())
            break;
    }
    sh_loop_depth--;
    sh_exit_status = status;
}

static void run_for(node *n, int flags)
{
    stack_mark mark;
    sh_mark_stack(&mark);
    field_list *fields = nullptr;
    field_chain chain = {nullptr, &fields};
    // The whole list is expanded before the first round, so changes the body makes to variables do
    // not alter the words still to come.
    for (node *w = n->for_loop.words; w; w = w->word.next) {
        sh_expand_word(w, &chain, EX_SPLIT | EX_TILDE);
        if (sh_skip_state) {
            sh_release_to_mark(&mark);
            return;
        }
    }
    // Set after the expansion, so words can still use the earlier $?; it is also the result when
    // the list is empty.
    sh_exit_status = 0;
    sh_loop_depth++;
    for (field_list *f = fields; f; f = f->next) {
        sh_set_variable(n->for_loop.var, f->text, 0);
        sh_run_tree(n->for_loop.body, flags & EV_TESTED);
        if (sh_skip_state && loop_skip_leaves())
            break;
    }
    sh_loop_depth--;
    sh_release_to_mark(&mark);
}

static void run_case(node *n, int flags)
{
    stack_mark mark;
    sh_mark_stack(&mark);
    char *subject = sh_expand_single(n->case_clause.subject, EX_TILDE);
    // $? in the first pattern and the matched body is still the status
    // from before the case.
    for (node *item = n->case_clause.items; item && !sh_skip_state; item = item->item.next) {
        for (node *pat = item->item.patterns; pat && !sh_skip_state; pat = pat->word.next) {
            stack_mark inner;
            // Each pattern is released right after its match, while the subject, expanded below
            // this mark, remains for the next one.
            sh_mark_stack(&inner);
            char *pattern = sh_expand_for_pattern(pat);
            int matched = sh_case_match(pattern, subject);
            sh_release_to_mark(&inner);
            // The first match ends the command; later items are not tried.
            if (matched) {
                if (item->item.body)
                    sh_run_tree(item->item.body, flags & EV_TESTED);
                else
                    sh_exit_status = 0;
                sh_release_to_mark(&mark);
                return;
            }
        }
    }
    // No match counts as success, but a skip raised during expansion keeps the status it came
    // with.
    if (!sh_skip_state)
        sh_exit_status = 0;
    sh_release_to_mark(&mark);
}

// Dispatches on the node kind. check_errexit is raised just for simple commands and pipelines, so
// a compound command does not trigger errexit a second time for a failure inside it, and `!` does
// not trigger it at all. EV_EXIT is passed on where the child is the last thing to run.
static void run_node(node *n, int flags, int *check_errexit)
{
    switch (n->kind) {
    case N_SIMPLE:
        *check_errexit = !(flags & EV_TESTED);
        run_simple(n, flags);
        break;
    case N_PIPELINE:
        *check_errexit = !(flags & EV_TESTED);
        run_pipeline(n, flags);
        break;
    case N_REDIRECTED:
        run_redirected(n, flags);
        break;
    case N_BACKGROUND:
    case N_SUBSHELL:
        run_subshell(n, flags);
        break;
    case N_AND:
    case N_OR:
        // The left side is being tested, so its failure must not trigger errexit; the right side
        // takes over the caller's flags.
        sh_run_tree(n->binary.left, EV_TESTED);
        if (sh_skip_state)
            break;
        // With status 0, `&&` compares true with true and goes on to the right side, while `||`
        // compares true with false and stops.
        if ((sh_exit_status == 0) != (n->kind == N_AND))
            break;
        sh_run_tree(n->binary.right, flags);
        break;
    case N_SEQUENCE:
        // More follows, so the exit flag is removed here and handed to the right side, which may
        // then exec in place.
        sh_run_tree(n->binary.left, flags & EV_TESTED);
        if (sh_skip_state)
            break;
        sh_run_tree(n->binary.right, flags);
        break;
    case N_IF:
        sh_run_tree(n->if_clause.condition, EV_TESTED);
        if (sh_skip_state)
            break;
        if (sh_exit_status == 0)
            sh_run_tree(n->if_clause.then_part, flags);
        else if (n->if_clause.else_part)
            sh_run_tree(n->if_clause.else_part, flags);
        else
            sh_exit_status = 0;
        break;
    case N_WHILE:
    case N_UNTIL:
        run_loop(n, flags);
        break;
    case N_FOR:
        run_for(n, flags);
        break;
    case N_CASE:
        run_case(n, flags);
        break;
    case N_FUNCTION:
        define_function(n->function.name, n->function.body);
        sh_exit_status = 0;
        break;
    case N_NOT:
    default:
        sh_run_tree(n->negate.command, EV_TESTED);
        // A return or the end of a sourced file carries its own status, which must not be inverted
        // on the way out.
        if (!(sh_skip_state & (SKIP_RETURN | SKIP_FILE)))
            sh_exit_status = !sh_exit_status;
        break;
    }
}

// Evaluates one tree; null is allowed and still goes through the traps and the exit. With EV_EXIT
// it ends by throwing EXC_EXIT, so callers that must clean up mask that flag out.
void sh_run_tree(node *n, int flags)
{
    int saved_held = sh_interrupts_held;
    // volatile because it may be assigned between setjmp and a jump back, after which an ordinary
    // local could hold a stale value.
    volatile int check_errexit = 0;
    // noexec stops evaluation as soon as it is set, also inside one list
    if (n && sh_options[OPT_NOEXEC] && !sh_options[OPT_INTERACTIVE])
        n = nullptr;
    if (n) {
        sh_check_depth();
        shell_handler handler;
        shell_handler *saved = sh_current_handler;
        if (setjmp(handler.context)) {
            sh_current_handler = saved;
            // A signal just ends the current command here, and its trap runs below; other
            // exceptions belong to an outer handler.
            if (sh_exception_kind != EXC_SIGNAL)
                sh_throw_shell_exception(sh_exception_kind);
            sh_interrupts_held = saved_held;
            check_errexit = 0;
        } else {
            sh_current_handler = &handler;
            int check = 0;
            run_node(n, flags, &check);
            check_errexit = check;
            sh_current_handler = saved;
        }
    }
    if (sh_pending_signal)
        sh_run_pending_traps();
    // Errexit works through the skip state, so lists and loops unwind by returning and their
    // clean-up still runs.
    if (check_errexit && sh_options[OPT_ERREXIT] && sh_exit_status != 0)
        sh_skip_state |= SKIP_STOP;
    if (flags & EV_EXIT)
        sh_throw_shell_exception(EXC_EXIT);
    // Evens out holds that a jump left behind, then delivers an interrupt that came in while they
    // were in force.
    sh_interrupts_held = saved_held;
    if (!sh_interrupts_held && sh_pending_interrupt)
        sh_raise_interrupt();
}

// Parses and runs a string one command at a time, so an earlier command can affect how later ones
// are read. Returns the skip bits within skip_mask; the others are dropped.
int sh_run_string(const char *text, int skip_mask)
{
    sh_push_string_input(text);
    int status = 0;
    (void)status;
    for (;;) {
        stack_mark mark;
        sh_mark_stack(&mark);
        node *n = sh_parse_next_command(0);
        // The end has its own marker, distinct from a null tree, which sh_run_tree accepts.
        if (n == END_OF_INPUT) {
            sh_release_to_mark(&mark);
            break;
        }
        sh_run_tree(n, 0);
        // Frees the tree and all that its execution left on the shell stack, so a long string does
        // not pile up memory.
        sh_release_to_mark(&mark);
        if (sh_skip_state)
            break;
    }
    sh_pop_input_source();
    sh_skip_state &= skip_mask;
    return sh_skip_state;
}
