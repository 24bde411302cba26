#ifndef SYNCMODEL_H
#define SYNCMODEL_H

// What a power cut would keep of the files this process writes: the calls
// that make names (open with O_CREAT, rename, link, mkdir), that open files
// for writing, and that flush (fsync, fdatasync, syncfs, sync) are seen on
// their way to the C library while the model records. A file survives a cut
// when its data was flushed after it was last opened for writing, and its
// name (and each folder's name above it that this process made) was flushed
// through its folder after the name was made. Names this process did not make
// are not judged.

#include <string>

namespace syncmodel
{

// Starts recording afresh.
void start();
void stop();
// Empty when path would survive a cut now; else why not.
std::string lostAtCut(const std::string& path, const std::string& root);
// Whether this process made the name while recording.
bool made(const std::string& path);

} // namespace syncmodel

#endif // SYNCMODEL_H
