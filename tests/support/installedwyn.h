// The steps every end-to-end test takes to get a host with the agent installed
// and the controller stand-in answering it.
#pragma once

#include "nimosim.h"
#include "testhost.h"

#include <functional>
#include <string>

// Installs the program as a host gets it: "cmake --install" with the prefix
// /opt/wyn, staged outside (the build tree is read-only inside the host) and
// copied in. Adds a test failure naming the command when it fails.
bool installWyn(CTestHost& host);

// Starts nimo-sim with these options and puts its certificate authority where
// the agent's channel looks for it. Adds a test failure when the stand-in does not start.
bool startNimoSim(CTestHost& host, CNimoSim& sim, const CNimoSim::Options& options);
// The same for a test that runs inside its host: the stand-in is its child.
bool startNimoSim(CNimoSim& sim, const CNimoSim::Options& options);

// Polls done() every 200 ms until it holds or timeoutMs has passed.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// The text without its blanks and line breaks: the run log wraps (and trims)
// long messages at 100 columns, so a message is looked for in this form.
std::string withoutBlanks(const std::string& text);
