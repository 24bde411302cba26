#ifndef FOLDERLISTING_H
#define FOLDERLISTING_H

#include <dirent.h>
#include <unistd.h>

// The entries of a folder already open as a descriptor, read from the first
// one through a duplicate, so that the caller's descriptor stays open and
// usable for the *at() calls on what the listing names.
class CFolderListing
{
public:
    explicit CFolderListing(int folderFd)
    {
        const int listFd = ::dup(folderFd);
        if (listFd < 0)
            return;
        m_dir = ::fdopendir(listFd);
        if (!m_dir)
        {
            ::close(listFd);
            return;
        }
        ::rewinddir(m_dir);
    }
    ~CFolderListing()
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    CFolderListing(const CFolderListing&) = delete;
    CFolderListing& operator=(const CFolderListing&) = delete;

    bool isOpen() const { return m_dir != nullptr; }
    // The next entry ("." and ".." included), null at the end.
    struct dirent* next() { return m_dir ? ::readdir(m_dir) : nullptr; }

private:
    DIR* m_dir = nullptr;
};

#endif // FOLDERLISTING_H
