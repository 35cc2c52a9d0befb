/*
 * Makes a uniquely named directory, writes fixture files into it and deletes the whole tree when
 * the object goes.
 */
#include "temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fixtures.XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of the tree.
    nftw(dir.c_str(), [](const char *path, const struct stat *, int, FTW *) { remove(path); return 0; }, 16,
         FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
    std::string file = path(name);
    // Directories on the way are made: a fixture may be a small tree.
    for (size_t slash = file.find('/', dir.size() + 1); slash != std::string::npos; slash = file.find('/', slash + 1))
        mkdir(file.substr(0, slash).c_str(), 0700);
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
