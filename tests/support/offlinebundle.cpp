/*
 * Builds offline-bundle zips for tests and signs component files. A list of VIBs becomes in-memory
 * entries (index, payloads, one descriptor per VIB), which are then written out as a zip with
 * minizip. Signing is separate: it runs sha512sum and a Python signer on a file already on disk,
 * using the key folder found in the build tree. Failures come back as false, and partly written
 * output is left in place.
 */
#include "offlinebundle.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <minizip/zip.h>

namespace offlinebundle
{

bool writeZip(const QString& path, const Entries& entries)
{
    zipFile zip = zipOpen(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    bool ok = true;
    for (const auto& entry : entries)
    {
        const QByteArray name = entry.first.toUtf8();
        // Once one step fails, the short circuit skips the rest of the entries.
        ok = ok &&
             zipOpenNewFileInZip(zip, name.constData(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION) == ZIP_OK &&
             zipWriteInFileInZip(zip, entry.second.constData(), unsigned(entry.second.size())) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
    }
    // zipClose comes first so that the archive is closed and its handle released even after a
    // failed entry.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// VIB names must be unique, since they form the entry names. Values enter the XML unescaped, so
// they must already be valid there.
Entries bundleEntries(const QList<Vib>& vibs, const QString& component, const QString& componentVersion)
{
    Entries entries;
    QString index = QStringLiteral("<bundle>");
    if (!component.isEmpty())
        index += QString("<component name='%1' version='%2'/>").arg(component, componentVersion);
    entries.append({QStringLiteral("index.xml"), (index + QStringLiteral("</bundle>")).toUtf8()});
    for (const Vib& v : vibs)
    {
        QString d = QString("<vib><name>%1</name><version>%2</version><acceptance-level>%3</acceptance-level>"
                            "<signed>%4</signed><reboot-required>%5</reboot-required>")
                        .arg(v.name, v.version, v.acceptance, v.signedVib ? "true" : "false",
                             v.reboot ? "true" : "false");
        if (!v.depends.isEmpty())
            d += QString("<depends><name>%1</name></depends>").arg(v.depends);
        // Numbering restarts for each VIB: two files of a VIB "a" become payload/a/0 and
        // payload/a/1, and the descriptor maps each source to its install path.
        int n = 0;
        for (const auto& file : v.files)
        {
            const QString source = QString("payload/%1/%2").arg(v.name).arg(n++);
            d += QString("<file source='%1' path='%2' mode='0755'/>").arg(source, file.first);
            entries.append({source, file.second});
        }
        d += QStringLiteral("</vib>");
        entries.append({QString("vib20/%1/%1.vib").arg(v.name), d.toUtf8()});
    }
    return entries;
}

bool writeBundle(const QString& path, const QList<Vib>& vibs, const QString& component,
                 const QString& componentVersion)
{
    return writeZip(path, bundleEntries(vibs, component, componentVersion));
}

QString privateKeys()
{
    const QString folder = QStringLiteral(WYN_BINARY_DIR "/resources/private");
    return QFileInfo::exists(folder + "/NEWNIMO5.key") ? folder : QString();
}

bool signComponent(const QString& file)
{
    const QFileInfo info(file);
    QProcess sum;
    // Running in the file's own folder with a bare name keeps directories out of the checksum
    // line.
    sum.setWorkingDirectory(info.absolutePath());
    sum.start(QStringLiteral("sha512sum"), {info.fileName()});
    if (!sum.waitForFinished(60000) || sum.exitCode() != 0)
        return false;
    QFile hash(file + ".sha512");
    if (!hash.open(QIODevice::WriteOnly) || hash.write(sum.readAllStandardOutput()) < 0)
        return false;
    // Closing flushes the hash to disk before the other process reads it.
    hash.close();
    // The signature format is the engine's hash files': the stand-in's own signer makes it.
    const QString script = QString("import importlib.machinery as m\n"
                                   "t = m.SourceFileLoader('tarqbundle', '%1').load_module()\n"
                                   "t.sign_file('%2', '%3', '%4')\n")
                               .arg(QStringLiteral(WYN_SOURCE_DIR "/sim/tarq/tarq-bundle"), file + ".sha512",
                                    file + ".sha512.compsig", privateKeys() + "/NEWNIMO5.key");
    QProcess sign;
    sign.start(QStringLiteral("python3"), {QStringLiteral("-c"), script});
    return sign.waitForFinished(60000) && sign.exitStatus() == QProcess::NormalExit && sign.exitCode() == 0;
}

} // namespace offlinebundle
