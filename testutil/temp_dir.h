// A scratch directory that lives as long as the object and holds fixture files.
#pragma once

#include <string>

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Writes `content` to a file called `name` in the directory and returns its path.
    std::string write(const std::string &name, const std::string &content) const;
    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
};

std::string readWholeFile(const std::string &path);
