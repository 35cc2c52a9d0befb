// matcalc OPERATION FILE1 [FILE2]: adds, multiplies or transposes matrix files.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "matrix.h"
#include "print/print.h"
#include "read/read.h"
#include "print_product.h"
#include "progress.h"

namespace {

int usage() {
    fputs("usage: matcalc add|mult FILE1 FILE2\n"
          "       matcalc transpose FILE1\n",
          stderr);
    return 1;
}

int writeError() {
    progressErase();
    fprintf(stderr, "matcalc: write error: %s\n", strerror(errno));
    return 1;
}

int print(const Matrix *result) { return printMatrix(result) ? 0 : writeError(); }

int run(int argc, char **argv) {
    if (argc < 2) return usage();
    const char *operation = argv[1];
    bool add = strcmp(operation, "add") == 0;
    bool mult = !add && strcmp(operation, "mult") == 0;
    bool transpose = !add && !mult && strcmp(operation, "transpose") == 0;

    if (add || mult) {
        if (argc < 4) return usage();
        progressStart();
        // Both files are read before either is judged, so both get reported.
        Matrix *a = readFile(argv[2]);
        if (add) {
            // matrix_add's sum, made in a's place as the second file is read;
            // without a, the second file is read for its messages alone.
            Matrix *sum = a ? readFileAddedTo(argv[3], a) : readFile(argv[3]);
            return a && sum ? print(sum) : 1;
        }
        Matrix *b = readFile(argv[3]);
        if (!a || !b) return 1;
        // matrix_mult's product, printed as its rows are computed where it
        // runs on enough threads (else once done), which may use up b;
        // shapes that don't fit give none.
        if (!matrix_fits_product(a, b)) return 1;
        return printProduct(a, b) ? 0 : writeError();
    }
    if (transpose) {
        if (argc < 3) return usage();
        progressStart();
        Matrix *a = readFile(argv[2]);
        return a ? print(matrix_transpose(a)) : 1;
    }
    printf("%s is not an operation !", operation);
    if (fflush(stdout) != 0) return writeError();
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const int status = run(argc, argv);
    progressErase();
    return status;
}
