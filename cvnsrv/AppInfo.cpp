/*
 * Answers with fixed values: an empty path and the directory ".".
 */
#include "AppInfo.h"

namespace cvnsrv {

std::string System::GetApplicationPath()
{
    return std::string();
}

std::string System::GetApplicationDirectory()
{
    return ".";
}

} // namespace cvnsrv
