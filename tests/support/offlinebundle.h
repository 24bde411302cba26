// Test helper: real component files as the controller's repository serves them to the agent on a
// VMware host: zip archives, offline bundles in the layout the esxcli stand-in reads (see
// sim/host/README.md), and the signed SHA-512 pair that vouches for a component.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace offlinebundle
{

struct Vib
{
    Vib(const QString& name, const QString& version) : name(name), version(version) {}
    QString name;
    QString version;
    bool signedVib = true;
    bool reboot = false;
    QString acceptance = QStringLiteral("PartnerSupported");
    QString depends;
    // Files the VIB places on the host: absolute path and content (installed with mode 0755).
    QList<QPair<QString, QByteArray>> files;
};

using Entries = QList<QPair<QString, QByteArray>>;

// A zip archive with these entries (names as given, "../" included).
bool writeZip(const QString& path, const Entries& entries);
// The entries of an offline bundle of these VIBs, with an optional component name and version.
Entries bundleEntries(const QList<Vib>& vibs, const QString& component = QString(),
                      const QString& componentVersion = QString());
bool writeBundle(const QString& path, const QList<Vib>& vibs, const QString& component = QString(),
                 const QString& componentVersion = QString());
// Writes "<file>.sha512" (one sha512sum line) and "<file>.sha512.compsig", signed with the build's
// test engine key, beside the file.
bool signComponent(const QString& file);
// The folder of the build's test keys; empty when the build has none.
QString privateKeys();

} // namespace offlinebundle
