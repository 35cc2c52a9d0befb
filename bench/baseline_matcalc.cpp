// The straightforward matcalc, for the benchmarks only: fgets, strtok, atoi
// and printf, each row its own allocation, the plain triple loop. Its line
// buffer is large enough for long lines. It trusts its files completely.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Matrix {
    unsigned rows, cols;
    double **values;
};

// The caller must fill every element, since malloc leaves the values undefined.
Matrix *alloc(unsigned rows, unsigned cols) {
    Matrix *m = static_cast<Matrix *>(malloc(sizeof(Matrix)));
    m->rows = rows;
    m->cols = cols;
    // The extra byte keeps the request above zero when rows is 0, because malloc(0) may return
    // null. The row allocations below do the same for cols.
    m->values = static_cast<double **>(malloc(rows * sizeof(double *) + 1));
    for (unsigned i = 0; i < rows; ++i) m->values[i] = static_cast<double *>(malloc(cols * sizeof(double) + 1));
    return m;
}

Matrix *readFile(const char *path) {
    FILE *file = fopen(path, "r");
    if (!file) {
        fprintf(stderr, "file not found: %s\n", path);
        return nullptr;
    }
    // Static because a megabyte is a lot for the stack. Both input files pass through it, one
    // after the other.
    static char line[1 << 20];
    Matrix *m = nullptr;
    for (unsigned n = 0; fgets(line, sizeof line, file); ++n) {
        char *token = strtok(line, " ");
        if (n == 0) {
            int rows = atoi(token);
            int cols = atoi(strtok(nullptr, " "));
            m = alloc(unsigned(rows), unsigned(cols));
            continue;
        }
        // The line's first token was taken above, so each step stores before it moves on. atoi
        // stops at the newline that stays on the last token.
        for (unsigned p = 0; p < m->cols; ++p, token = strtok(nullptr, " ")) m->values[n - 1][p] = atoi(token);
    }
    fclose(file);
    return m;
}

void printMatrix(const Matrix *m) {
    printf("%d %d\n", m->rows, m->cols);
    for (unsigned i = 0; i < m->rows; ++i) {
        // "%g" keeps six significant digits, so 1234567 prints as 1.23457e+06. The space follows
        // the last value of a row too.
        for (unsigned j = 0; j < m->cols; ++j) printf("%g ", m->values[i][j]);
        printf("\n");
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    Matrix *a = readFile(argv[2]);
    Matrix *b = argc > 3 ? readFile(argv[3]) : nullptr;
    Matrix *r = nullptr;
    if (strcmp(argv[1], "add") == 0) {
        if (a->rows != b->rows || a->cols != b->cols) return 1;
        r = alloc(a->rows, a->cols);
        for (unsigned i = 0; i < a->rows; ++i)
            for (unsigned j = 0; j < a->cols; ++j) r->values[i][j] = a->values[i][j] + b->values[i][j];
    } else if (strcmp(argv[1], "mult") == 0) {
        if (a->cols != b->rows) return 1;
        r = alloc(a->rows, b->cols);
        for (unsigned i = 0; i < a->rows; ++i)
            for (unsigned j = 0; j < b->cols; ++j) {
                double sum = 0;
                // k walks down a column of b, so each step reads from a different row allocation.
                for (unsigned k = 0; k < b->rows; ++k) sum += a->values[i][k] * b->values[k][j];
                r->values[i][j] = sum;
            }
    } else {
        // Any word other than add and mult lands here and transposes a: a 2 x 3 matrix becomes 3 x
        // 2, and r[2][0] is a[0][2].
        r = alloc(a->cols, a->rows);
        for (unsigned i = 0; i < r->rows; ++i)
            for (unsigned j = 0; j < r->cols; ++j) r->values[i][j] = a->values[j][i];
    }
    printMatrix(r);
    return 0;
}
