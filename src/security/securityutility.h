#ifndef SECURITYUTILITY_H
#define SECURITYUTILITY_H

#include <QString>

// Verification of what staging takes from a bundle, before any of it runs. Every operation returns 0
// when the check passed and 1 when it failed.
class CSecurityUtility
{
public:
    virtual ~CSecurityUtility() {}

    // Every component of the staging folder: ".scexe" and ".zip" files against the built-in manifest,
    // ".rpm" packages by signature and trusted signer or else by the manifest.
    virtual int verifyComponents(QString stagingFolder) = 0;
    // One package (the agent's own update): signed, and by a trusted key.
    virtual int verifyComponent(QString packagePath) = 0;
    // The deployment engine's files in the staging folder.
    virtual int verifyCVNTARQFiles(QString stagingFolder) = 0;
    // Imports the built-in maker keys that the host's rpm database lacks.
    virtual int importKnownComponentKeys() = 0;
    // Whether a package names one of the built-in keys as its signer.
    virtual int checkComponentForKnownKey(QString packagePath) = 0;
};

#endif // SECURITYUTILITY_H
