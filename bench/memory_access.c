/* Increments of a counter in memory, n of them: built twice, with the
   memory watched and without, under the names the build gives. */

static volatile int counter;

void ACCESS_NAME(long n)
{
    for (long i = 0; i < n; i++)
        counter++;
}
