/* qzf/qzf.h
 * The qzf library, for C (C99 or later) and C++ alike: pack and unpack whole
 * buffers in memory, decode a stream piece by piece, pack and unpack files,
 * and read a file member by member. The bytes are those of the qzf program:
 * packing gives what `qzf SRC DST c` writes for a file of the same bytes,
 * unpacking what `qzf SRC DST d` writes. qzf/qzf.hpp wraps this for C++.
 *
 * Failure codes. Every call that can fail returns 0 or the code the qzf
 * program exits with after the same failure (the QZF_ names below);
 * qzf_error_string says it in words.
 *
 * Threads. The buffer calls and the decoder calls keep no state outside
 * their arguments and their own decoder: any number of threads may make
 * them at once, each decoder used by one thread at a time. The file calls
 * and the reader calls keep their failure state per call (per reader) and
 * guard what the process shares, so any number of threads may make them
 * at once too, each qzf_reader used by one thread at a time (and no file
 * written by one call while another reads or writes it). No call fails
 * for the number of calls running at once; what bounds them is what the
 * process may have, memory and file descriptors (a few per call), and a
 * call that runs out of either fails with 3 or 255. qzf_version and
 * qzf_error_string may be called anywhere. The file calls, and
 * qzf_pack_buffer on 1 MiB or more, work on several threads of their own,
 * as many as the qzf program (QZF_THREADS, see qzf(1)); what they give is
 * the same for every count.
 *
 * Names of files are host paths used as they are: '/' alone separates
 * folders, a backslash or a colon is a character of the name like any
 * other, and letter case counts. Links are followed as open(2) follows them.
 * (The qzf program binds the names it is given the DOS way instead: '\' as
 * a separator, a leading "C:" dropped; see qzf(1).) TEMP and TMP name their
 * folder as host paths too.
 *
 * Memory. qzf_pack_buffer and qzf_unpack_buffer return memory that the
 * caller frees with qzf_free. No call throws or installs signal handlers.
 */
#ifndef QZF_QZF_H
#define QZF_QZF_H

#include <stddef.h>
#include <stdint.h>

/* QZF_API marks what the shared library exports; nothing else in it is. */
#if defined(__GNUC__)
#define QZF_API __attribute__((visibility("default")))
#else
#define QZF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Failure codes ------------------------------------------------------ */

enum {
    QZF_OK = 0,
    QZF_EMPTY_SOURCE = 1,   /* packing: the source is empty */
    QZF_ALREADY_PACKED = 2, /* packing: the source is already packed (damaged or not) */
    QZF_OPEN_FAILED = 3,    /* a file cannot be opened, or not created (a missing folder) */
    QZF_NOT_OPEN = 4,       /* a write or close found its file not open */
    QZF_SHORT_WRITE = 5,    /* the system refused a write, or took fewer bytes
                               than given: a full disk or quota, a size limit,
                               an I/O error, a pipe whose reader has gone */
    QZF_DAMAGED = 6,        /* the packed input is damaged */
    QZF_TOO_LARGE = 7,      /* no longer given, kept for compatibility: a source
                               that one member cannot hold is packed into
                               several */
    QZF_USAGE = 64,         /* the programs' own: a wrong command line, or qzf's
                               source and destination the same file; no call
                               returns it */
    QZF_OTHER = 255         /* any other failure: a read error, a file that
                               cannot be created or replaced (no permission, a
                               folder), memory or file descriptors exhausted,
                               a null pointer or a size past the address
                               space */
};

/* The version of the qzf project the library belongs to, e.g. "1.0.0". */
QZF_API const char* qzf_version(void);

/* A failure code in words, e.g. "a packed member is damaged" for 6, 64
 * included; a string for every int (codes that are none say so). Never
 * NULL; static. */
QZF_API const char* qzf_error_string(int code);

/* ---- Buffers ------------------------------------------------------------ */

/* Packs src[0..src_size) as `qzf SRC DST c` packs a file of those bytes: one
 * packed member, or several one after another when one member cannot hold
 * them (the cut is the program's). On success *dst is memory holding the
 * *dst_size bytes, to be freed with qzf_free. On failure *dst is NULL and
 * *dst_size 0: 1 (src_size 0), 2 (src begins as a packed file does: 11 bytes
 * or more, the first three "QZF"), 255 (no memory, dst or dst_size NULL, src
 * NULL with src_size not 0, src + src_size past the address space). */
QZF_API int qzf_pack_buffer(const void* src, size_t src_size, void** dst, size_t* dst_size);

/* Unpacks src[0..src_size): every packed member decoded, the bytes after
 * the last one (or all of them, when src is no packed file) as they are.
 * On success *dst holds the *dst_size bytes (NULL when there are none),
 * to be freed with qzf_free. On failure *dst is NULL and *dst_size 0: 6
 * (a damaged member, a member cut short included), 255 (as for
 * qzf_pack_buffer). */
QZF_API int qzf_unpack_buffer(const void* src, size_t src_size, void** dst, size_t* dst_size);

/* Frees what qzf_pack_buffer and qzf_unpack_buffer return; NULL is
 * harmless. */
QZF_API void qzf_free(void* p);

/* ---- Files -------------------------------------------------------------- */

/* Packs the file src_path into the file dst_path, as `qzf SRC DST c` does:
 * the destination is created, or replaced only once the new content is
 * complete. A new destination gets the source's permission bits (setuid,
 * setgid and sticky dropped, no umask) and times, and as root its owner
 * and group; one it replaces keeps its mode, owner and group, less the
 * group and other bits the source lacks, and gets the source's times; from
 * a stream source, a new one gets 0666 less the umask and the current
 * time. Returns 0 or the code the program
 * exits with after the same failure (1, 2, 3, 5, 255), and 255 for a
 * NULL name. A failed call leaves an existing destination exactly as it
 * was, and no new entry. The two names are not compared: give two different
 * files. Packing makes an intermediate file, and for a source that is not a
 * regular file (a pipe, a FIFO, a device) a copy of it too, in the folder
 * that TEMP, else TMP, else the current folder names, and removes them
 * before it returns; when the process is killed during a call, those files
 * and the unfinished new content beside the destination (a name beginning
 * ".qzf") can stay behind, the destination itself untouched. */
QZF_API int qzf_pack_file(const char* src_path, const char* dst_path);

/* Unpacks the file src_path into the file dst_path, as `qzf SRC DST d`
 * does, with the same care for the destination as qzf_pack_file. Returns 0
 * or the program's code (3, 5, 6 for a damaged member, 255), and 255 for a
 * NULL name. */
QZF_API int qzf_unpack_file(const char* src_path, const char* dst_path);

/* ---- Decoding piece by piece ---------------------------------------------- */

/* A decoder's state: one input (a file's bytes) from its first byte to its
 * end. Its output is what qzf_unpack_buffer gives for the whole input, for
 * any way of cutting input and output into pieces. */
typedef struct qzf_decoder qzf_decoder;

/* A new decoder; NULL when memory runs out. */
QZF_API qzf_decoder* qzf_decoder_create(void);

/* Takes up to in_size bytes of input from in (*in_used says how many) and
 * gives up to out_capacity bytes of output into out (*out_size says how
 * many). Input not taken is to be given again, first, to the next call.
 * at_end != 0 says that no input follows what this call is given; once it
 * has been given, every later call is taken as saying it too. Then call on,
 * giving what is left of the input (in_size 0 once everything was taken),
 * until a call with out_capacity above 0 gives *out_size 0: the output is
 * complete. Returns 0, or 6 once the input proves damaged (an end inside a
 * packed member too); from then on every call gives 6 and no byte. The
 * bytes given before the damage are those the input decoded to before it
 * (qzf_unpack_buffer and the program keep none of them). 255, with nothing
 * taken or given, for d, in_used or out_size NULL, in NULL with in_size not
 * 0, out NULL with out_capacity not 0, or a piece past the address space.
 * Once at_end has been given, a call that gives fewer bytes than the call
 * before left untaken (its in_size less its *in_used) is refused with 255
 * too, rather than taken for the end: nothing is taken or given and the
 * decoder stays as it was, to be given the whole rest. (After a 6 every
 * call still gives 6.) */
QZF_API int qzf_decoder_update(qzf_decoder* d, const void* in, size_t in_size, size_t* in_used,
                               void* out, size_t out_capacity, size_t* out_size, int at_end);

/* Frees the decoder; NULL is harmless. */
QZF_API void qzf_decoder_free(qzf_decoder* d);

/* ---- Reading a file member by member ---------------------------------------- */

/* A file is one or more members: a packed member where at least 11 bytes
 * remain and the first three are "QZF", else plain data up to the end of
 * the file. An empty file has no members. A reader reads a file the way
 * unpacking reads it, one member after another, each delivered as the bytes
 * it unpacks to. A pipe or a device is read to its end. Use:
 *
 *     qzf_reader *r;
 *     qzf_member m;
 *     if (qzf_reader_open(path, &r) != QZF_OK) ...     (errno tells why)
 *     while (qzf_reader_next_member(r, &m))
 *         while ((n = qzf_reader_read(r, buffer, sizeof buffer)) > 0) ...
 *     status = qzf_reader_close(r);                     (0, or e.g. 6)
 *
 * Reading stops at the first damage: the damaged member delivers no more
 * bytes and no member follows it. */
typedef struct qzf_reader qzf_reader;

/* What a member's start tells about it. */
typedef struct qzf_member {
    int64_t offset;      /* offset of the member's first byte in the file */
    int64_t stored_size; /* packed: the original size its header stores; plain:
                            the member's length, -1 while a stream has not ended */
    int64_t bit_count;   /* packed: the bit count its header stores (header
                            included); plain: 8 * its length, or -1 as above */
    int packed;          /* 1 a packed member, 0 plain data to the end of the file */
} qzf_member;

/* Opens the file for reading; *reader is the new reader (NULL on failure).
 * Returns 0, 3 when the file cannot be opened (errno then says why: ENOENT,
 * ENOTDIR, EACCES, EISDIR for a folder, ...), 255 (no memory, a NULL
 * argument). Damage in the first member is not a failure of opening: it
 * shows when qzf_reader_next_member reaches that member. */
QZF_API int qzf_reader_open(const char* path, qzf_reader** reader);

/* Moves to the next member: the first one after opening, else the one after
 * the current member, whose bytes not read yet are decoded and dropped on
 * the way. Returns 1 when there is such a member (then *member, unless
 * member is NULL, describes it), 0 at the end of the file, after a failure,
 * and for a NULL reader. A member found damaged as it is loaded (its header
 * or code tree) is still reached: 1, and qzf_reader_error gives 6. */
QZF_API int qzf_reader_next_member(qzf_reader* reader, qzf_member* member);

/* Delivers up to max unpacked bytes of the current member into out and
 * returns how many: 0 once the member is used up, before the first member,
 * after a failure, for a NULL reader or out. It never reads into the next
 * member. At damage it delivers the bytes decoded before it. */
QZF_API size_t qzf_reader_read(qzf_reader* reader, void* out, size_t max);

/* The first failure the reader met: 0 when there was none, 6 when a packed
 * member proved damaged, 255 for a NULL reader. */
QZF_API int qzf_reader_error(const qzf_reader* reader);

/* The size of the file in bytes. A stream's size is known once its end was
 * met (reading on past the last member meets it); until then this gives -1,
 * as qzf_member does for a length not known yet. 0 for a NULL reader. */
QZF_API int64_t qzf_reader_file_size(const qzf_reader* reader);

/* Closes the file and frees the reader. Returns its first failure, else the
 * failure of closing, else 0 (0 for NULL). */
QZF_API int qzf_reader_close(qzf_reader* reader);

#ifdef __cplusplus
}
#endif

#endif /* QZF_QZF_H */
