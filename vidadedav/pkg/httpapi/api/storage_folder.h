// Which folders may hold recordings when the storage path is set through the API. The start
// sweep deletes segment files outside day folders and every empty folder below the storage
// folder, and the record route serves whatever lies inside it: so never a system folder, a
// folder shared by everyone, or one holding the program.
#pragma once

#include <string>
#include <vector>

namespace api {

// The folder as the system resolves it: links followed for the part that exists, "." and
// ".." removed; the lexical form when nothing of it exists.
std::string RealPath(const std::string& abs);

// The file system root and the system's own folders with everything inside them (/etc,
// /proc, /usr, /var/lib, ...); with shared, also folders shared by everyone themselves
// (/home, /tmp, /var, a user's home, ...). real comes from RealPath.
bool IsSystemFolder(const std::string& real, bool shared);

// Why absPath may not hold recordings, or empty when it may. It must lie in one of roots
// (each absolute or relative to the program's folder); the working folder and the program
// must not lie inside it.
std::string StorageFolderRefusal(const std::string& absPath, const std::vector<std::string>& roots);

// Makes the folder and its missing parents with mode 0755 (less the umask); folders that
// exist keep their mode. The error text, or empty.
std::string MakeFolders(const std::string& abs);

}  // namespace api
