#ifndef SECRETMASK_H
#define SECRETMASK_H

#include <QString>

// The one masker of URI user information for every text the agent shows or
// logs: console lines, run-log lines, status texts, logged request bodies and
// health-log records all go through it.
class CSecretMask
{
public:
    // Every "scheme://user:password@host" in the text becomes
    // "scheme://<********>host". The user information runs from "://" to the
    // last "@" of the URI, whatever the scheme's case and whatever the password
    // holds ("/", "@", ":"): a URI ends at white space or at a quote that is not
    // escaped (the end of a JSON string). A path that holds an "@" cannot be
    // told apart from a password with a "/", so it is masked as well.
    static QString maskUriUserInfo(const QString& text);
};

#endif // SECRETMASK_H
