#ifndef TARQSUPPLIEDVALUES_H
#define TARQSUPPLIEDVALUES_H

// Values of the engine vendor's that the reports are read against, kept in
// this one table so that they can be changed without touching the readers.
// TODO: confirm both with the engine vendor's release notes.

#include <QString>
#include <QStringList>

namespace tarqsupplied
{

// The engine vendor's SATA driver packages: a verify run that names one of
// them alone still counts as nothing left to install.
inline const QStringList SataDriverPackages = {
    QStringLiteral("cp034562.exe"), QStringLiteral("cp035781.exe"), QStringLiteral("cp037024.exe"),
    QStringLiteral("cp038410.exe"), QStringLiteral("cp039976.exe"), QStringLiteral("cp041233.exe"),
    QStringLiteral("cp042658.exe"), QStringLiteral("cp044107.exe"), QStringLiteral("cp045390.exe"),
    QStringLiteral("cp046812.exe"), QStringLiteral("cp048265.exe"), QStringLiteral("cp049731.exe")};

// The web domain that the engine names in its signature-failure reason.
inline const QString SignatureFailureDomain = QStringLiteral("www.brennic.example");

// The engine's reason for a component whose signature check failed.
inline QString signatureFailureReason()
{
    return QStringLiteral("Signature validation failed on this component.Please download it from ") +
           SignatureFailureDomain + QStringLiteral(" again");
}

} // namespace tarqsupplied

#endif // TARQSUPPLIEDVALUES_H
