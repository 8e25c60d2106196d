/* tests/consumer/main.c
 * A C client of the installed library, built as C99: packs a buffer and
 * unpacks it again, decodes the packed bytes in small pieces, packs and
 * unpacks files, and reads two packed files and a plain tail stored one
 * after another member by member, checking every byte against what it wrote.
 *
 *   qzf_c_consumer WORK_DIR      prints "consumer ok <version>", exit 0
 */

#include <qzf/qzf.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks, so one run reports all of them; main turns a nonzero count into exit code
   1 at the end. */
static int failures = 0;

static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "c consumer: FAILED: %s\n", what);
        ++failures;
    }
}

/* Text, runs (escape bytes among them) and a stretch of pseudo-random bytes. */
static size_t sample(unsigned char* data, unsigned seed)
{
    /* The text is 26 bytes, so data receives 40 * 26 + 900 + 300 + 3000 = 5240 bytes. No bound is
       passed in, so the caller's array must hold that many; main's hold 8000. */
    const char* text = "qzf c consumer round trip\n";
    size_t n = 0;
    unsigned x = seed;
    int i;
    for (i = 0; i < 40; ++i) {
        memcpy(data + n, text, strlen(text));
        n += strlen(text);
    }
    memset(data + n, 0x1B, 900);
    n += 900;
    memset(data + n, 0, 300);
    n += 300;
    for (i = 0; i < 3000; ++i) {
        /* Unsigned arithmetic wraps, so a seed gives the same bytes on each run. With seed 1, x
           becomes 1103527590 and bits 16 to 23 give 0xC6; seed 2 starts with 0x8C, which keeps the
           two samples apart. */
        x = x * 1103515245u + 12345u;
        data[n++] = (unsigned char)(x >> 16);
    }
    return n;
}

static char* join(const char* dir, const char* name)
{
    /* The 2 extra bytes are the slash and the terminating zero: "/tmp/w" and "first" need 6 + 5 +
       2 = 13. The caller frees the result. */
    char* path = malloc(strlen(dir) + strlen(name) + 2);
    if (path != NULL)
        sprintf(path, "%s/%s", dir, name);
    return path;
}

static int write_file(const char* path, const void* data, size_t size)
{
    FILE* f = fopen(path, "wb");
    int ok;
    if (f == NULL)
        return 0;
    ok = fwrite(data, 1, size, f) == size;
    /* fclose comes first in the expression so that the file is closed even after a short write,
       and because buffered bytes may fail to reach the disk only at this point. */
    return fclose(f) == 0 && ok;
}

/* The whole file into memory (*size bytes); NULL when it cannot be read. */
static unsigned char* read_file(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    long n;
    if (f == NULL)
        return NULL;
    /* The size comes from seeking to the end, and the second fseek goes back so that fread starts
       at byte 0. If opening or seeking fails, *size keeps the caller's value, so main starts its
       sizes at 0. */
    if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        /* The extra byte keeps an empty file from asking for malloc(0), which may return NULL and
           would look like a failed read. */
        data = malloc((size_t)n + 1);
        if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
            free(data);
            data = NULL;
        }
        *size = (size_t)n;
    }
    fclose(f);
    return data;
}

static int same(const void* a, size_t a_size, const void* b, size_t b_size)
{
    /* Two empty buffers are equal without calling memcmp, which must not be given a null pointer
       even for zero bytes. */
    return a_size == b_size && (a_size == 0 || memcmp(a, b, a_size) == 0);
}

int main(int argc, char** argv)
{
    static unsigned char first[8000];
    static unsigned char second[8000];
    static unsigned char decoded[8000];
    unsigned char piece[7];
    const char* dir;
    char *first_path, *first_qzf, *first_out, *second_path, *second_qzf, *joined_path;
    size_t first_size, second_size, packed_size = 0, unpacked_size = 0, done = 0, taken = 0;
    size_t packed_file_size = 0, second_qzf_size = 0, decoded_size = 0;
    /* again_size and again start out nonzero and non-null on purpose: the refused pack below has
       to clear both, and variables that were already 0 and NULL would prove nothing. */
    size_t again_size = 1;
    void *packed = NULL, *unpacked = NULL, *again = &again_size;
    unsigned char *from_file, *second_packed, *joined, *back;
    qzf_decoder* decoder;
    qzf_reader* reader;
    qzf_member m;
    int status, members = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: qzf_c_consumer WORK_DIR\n");
        return 2;
    }
    dir = argv[1];
    first_size = sample(first, 1);
    second_size = sample(second, 2);

    /* Buffers. */
    check(qzf_pack_buffer(first, first_size, &packed, &packed_size) == QZF_OK, "pack buffer");
    check(qzf_unpack_buffer(packed, packed_size, &unpacked, &unpacked_size) == QZF_OK,
          "unpack buffer");
    check(same(unpacked, unpacked_size, first, first_size), "buffer round trip");
    check(qzf_pack_buffer(packed, packed_size, &again, &again_size) == QZF_ALREADY_PACKED &&
              again == NULL && again_size == 0,
          "packed data is refused with 2");
    check(strcmp(qzf_error_string(QZF_DAMAGED), "a packed member is damaged") == 0, "error string");

    /* Piece by piece: 7 bytes of output at a time, 5 of input. */
    decoder = qzf_decoder_create();
    check(decoder != NULL, "decoder");
    for (;;) {
        size_t in_used = 0, out_size = 0;
        const size_t left = packed_size - taken;
        /* At most 5 bytes are offered, starting at the first one not yet used. With 12 bytes left
           the offers are 5, 5 and 2 if each is used up, and give == left marks the last as final.
           After that, left and give are 0 and further calls only collect output still held back. */
        const size_t give = left < 5 ? left : 5;
        status = qzf_decoder_update(decoder, (const unsigned char*)packed + taken, give, &in_used,
                                    piece, sizeof piece, &out_size, give == left);
        taken += in_used;
        /* Leave on an error, when all the remaining input was offered and nothing came out, or
           when the piece would not fit in decoded. The test must stay ahead of the memcpy, which
           relies on that last condition. */
        if (status != QZF_OK || (out_size == 0 && give == left) || done + out_size > sizeof decoded)
            break;
        memcpy(decoded + done, piece, out_size);
        done += out_size;
    }
    qzf_decoder_free(decoder);
    check(status == QZF_OK && same(decoded, done, first, first_size), "decoder");

    /* Files. */
    first_path = join(dir, "first");
    first_qzf = join(dir, "first.qzf");
    first_out = join(dir, "first.out");
    second_path = join(dir, "second");
    second_qzf = join(dir, "second.qzf");
    joined_path = join(dir, "joined");
    check(write_file(first_path, first, first_size), "write first");
    check(write_file(second_path, second, second_size), "write second");
    check(qzf_pack_file(first_path, first_qzf) == QZF_OK, "pack first");
    check(qzf_pack_file(second_path, second_qzf) == QZF_OK, "pack second");
    check(qzf_unpack_file(first_qzf, first_out) == QZF_OK, "unpack first");
    back = read_file(first_out, &decoded_size);
    check(back != NULL && same(back, decoded_size, first, first_size), "file round trip");
    from_file = read_file(first_qzf, &packed_file_size);
    /* File and buffer packing must agree byte for byte, since the joined file below starts with
       packed and takes packed_size as the offset of its second member. */
    check(from_file != NULL && same(from_file, packed_file_size, packed, packed_size),
          "the packed file holds the packed buffer's bytes");
    /* This has to run before joined is written further down: until then the name has no file
       behind it, provided WORK_DIR did not already hold one. */
    check(qzf_pack_file(joined_path, first_qzf) == QZF_OPEN_FAILED, "a missing source gives 3");

    /* Member by member: first.qzf, second.qzf, then "end". */
    second_packed = read_file(second_qzf, &second_qzf_size);
    joined = malloc(packed_size + second_qzf_size + 3);
    if (joined != NULL && second_packed != NULL) {
        memcpy(joined, packed, packed_size);
        memcpy(joined + packed_size, second_packed, second_qzf_size);
        /* Only the three letters are copied, without the string's terminating zero, to match the 3
           added to the allocation and the stored size expected of the tail. */
        memcpy(joined + packed_size + second_qzf_size, "end", 3);
        check(write_file(joined_path, joined, packed_size + second_qzf_size + 3), "write joined");
    }
    check(qzf_reader_open(joined_path, &reader) == QZF_OK, "open joined");
    while (qzf_reader_next_member(reader, &m)) {
        size_t n, got = 0;
        /* A read of 0 bytes ends the member. The bound is tested before the copy, so content too
           long for decoded stops the loop and then fails the comparison below. */
        while ((n = qzf_reader_read(reader, piece, sizeof piece)) > 0 &&
               got + n <= sizeof decoded) {
            memcpy(decoded + got, piece, n);
            got += n;
        }
        /* members counts the members finished before this one, so it serves as the index. Any
           member after the second is compared with the tail, and the count after the loop catches
           a fourth. */
        if (members == 0)
            check(m.packed && m.offset == 0 && same(decoded, got, first, first_size), "member 1");
        else if (members == 1)
            check(m.packed && m.offset == (int64_t)packed_size &&
                      same(decoded, got, second, second_size),
                  "member 2");
        else
            check(!m.packed && m.stored_size == 3 && same(decoded, got, "end", 3), "plain tail");
        ++members;
    }
    check(members == 3, "three members");
    check(qzf_reader_file_size(reader) == (int64_t)(packed_size + second_qzf_size + 3),
          "file size");
    check(qzf_reader_close(reader) == QZF_OK, "close joined");

    /* Buffers handed out by the library go back through qzf_free, those from malloc in this
       program through free. again is left out because the check above expects it to be NULL. */
    qzf_free(packed);
    qzf_free(unpacked);
    free(from_file);
    free(second_packed);
    free(joined);
    free(back);
    free(first_path);
    free(first_qzf);
    free(first_out);
    free(second_path);
    free(second_qzf);
    free(joined_path);
    if (failures != 0)
        return 1;
    printf("consumer ok %s\n", qzf_version());
    return 0;
}
