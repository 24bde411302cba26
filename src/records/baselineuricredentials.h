#ifndef BASELINEURICREDENTIALS_H
#define BASELINEURICREDENTIALS_H

#include <QString>

#include <functional>

class CHIntent;

// CBaselineUriCredentials: the user name and password of the baseline URI
// never lie in the clear in the settings record file. The record keeps the
// URI with its "user:password" part replaced by a token of the credential key
// ("https://wynkey:<hex>@host/x.iso"); the controller page and every reader
// in memory get the URI as written. The record layer holds no key: the
// settings facade hands in the cipher once, and without one URIs pass
// unchanged (unit tests of the record layer alone).
class CBaselineUriCredentials
{
public:
    // Encrypts or decrypts one text under the credential key; false on failure.
    using Transform = std::function<bool(const QString& in, QString& out)>;

    static void setCipher(Transform protect, Transform reveal);
    static bool hasCipher();

    // The URI as the record keeps it, in stored. A URI without credentials,
    // or already protected, is kept as it is. False when the key cannot
    // protect the credentials: the record is then not written at all, as
    // neither the clear text nor a masked URI (which a later push would send
    // to the controller over the real one) may stand in for them.
    [[nodiscard]] static bool protect(const QString& uri, QString& stored);
    // The URI as written. A URI that is not protected (a record of an older
    // build) is returned as it is; one whose token the key cannot read stays
    // protected, so that a later rewrite of the record does not lose it.
    static QString reveal(const QString& stored);
    static bool isProtected(const QString& uri);

    // The same for the baseline member of a settings record object.
    [[nodiscard]] static bool protectRecord(CHIntent& record);
    static void revealRecord(CHIntent& record);
};

#endif // BASELINEURICREDENTIALS_H
