#include <stddef.h>  /* NULL */
#include <zoltapi.h>

/* Hands the bytes of file n to use(), then gives the block back; 0 when the file cannot be read. */
int with_file(uint16_t n, void (*use)(const uint8_t *bytes, uint32_t size))
{
    uint8_t *block = NULL;    /* must be NULL on entry, or the call fails */
    uint32_t size = 0;
    if (!ZOLT1_ReadFile(n, &block, &size))
        return 0;
    use(block, size);         /* size bytes; a file of size 0 still gets a block */
    ZOLT1_FreeBuffer(block);  /* the library's heap: never free() */
    return 1;
}
