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
    // "scheme://<********>host"; the JSON-escaped "scheme:\/\/" counts as
    // well. The user information runs from the "://" to the last "@" before
    // the host, whatever lies between (blanks, tabs, quotes, "/", "@", ":"):
    // a password may hold any of them. What bounds a URI in a text is the end
    // of its line, and a quote that closes a JSON string (an unescaped '"'
    // followed by ',', '}', ']' or ':'), so the members of a logged request
    // body after it stay readable. Each URI of a line is masked on its own; a
    // URI with no "@" before the next one on its line may hold "://" in its
    // password, so the search goes on to the next "@". A path that holds an
    // "@" cannot be told apart from a password with a "/", so it is masked
    // as well.
    static QString maskUriUserInfo(const QString& text);

    // maskUriUserInfo for a text the caller goes on to show: when it masked
    // something, the run log says so ("the masked uri is : <masked text>").
    static QString maskAndNote(const QString& text);

    // The same for one value that stands for a URI (a setting's value quoted
    // in a refusal): everything from its scheme's "://" (or ":\/\/") to its
    // last "@", and when it has no scheme before that "@" (a mistyped
    // "https:/user:pw@host"), everything before the "@".
    static QString maskUriValue(const QString& value);

    // Where the user information of one URI value lies: after the first
    // "://" (or ":\/\/") up to the value's last "@" (userEnd is that "@").
    // False when the value has no user information after a scheme.
    static bool findUserInfo(const QString& uri, int& userStart, int& userEnd);

    // What a secret value is shown as where it is left out whole (a
    // password on a command line): a fixed text, so that its length is not
    // shown either. URI user information becomes REPLACINGSTRING instead.
    static const QString& valueMask();
};

#endif // SECRETMASK_H
