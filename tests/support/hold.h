// One way for a test to keep a stand-in at a point: a handle that holds calls of a host-program
// stand-in (sim/host) or replies of the controller stand-in (nimo-sim's "HoldReplies") from the
// moment it is made, tells when they are held, and lets them go when released or destroyed.
//
//   CHold hold = CHold::calls(host, "esxcli", {"software component apply *"});
//   int service = host.start({"/opt/wyn/bin/wyn", "/svc"});
//   ASSERT_TRUE(hold.waitHeld(1, 240000));   // woken by the held call itself, not by a clock
//   ... run another command beside the held one ...
//   hold.release();                           // or leave it to the destructor
//
// Waiting is on an event: a held stand-in call writes to a named pipe the handle keeps open, and a
// held reply is seen in nimo-sim's trace (its journal entries as they happen), watched by inotify.
#pragma once

#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

class CNimoSim;
class CTestHost;

class CHold
{
public:
    // Holds nothing.
    CHold();
    // Lets whatever it holds go.
    ~CHold();
    CHold(CHold&& other) noexcept;
    CHold& operator=(CHold&& other) noexcept;
    CHold(const CHold&) = delete;
    CHold& operator=(const CHold&) = delete;

    // The later calls of a stand-in in this host whose arguments, joined by single blanks, match
    // one of the shell patterns ("software component apply *"): each is recorded as usual, then
    // waits before it answers. Throws std::runtime_error when the hold cannot be set up.
    static CHold calls(CTestHost& host, const std::string& program, const std::vector<std::string>& patterns);
    // The same for a test that runs inside its test host (WYN_RUN_IN_TEST_HOST): its own stand-ins.
    static CHold calls(const std::string& program, const std::vector<std::string>& patterns);
    // nimo-sim's replies: the "HoldReplies" switch with these members ({"Path", "Method", "After"}
    // or {"Command", "After"}, sim/nimo/README.md) set beside the faults already set; released by
    // taking the switch away. The stand-in must be running.
    static CHold replies(CNimoSim& sim, const QJsonObject& holdReplies);

    // Waits until at least count calls or replies are held; false when timeoutMs passed first.
    bool waitHeld(int count = 1, int timeoutMs = 240000);
    // How many are held so far (since the handle was made).
    int held();
    // The held stand-in calls, each its arguments joined by blanks, in the order they were held
    // (the journal lines of the held requests, for replies).
    std::vector<std::string> heldCalls();
    // Holds nothing more and lets every held call or reply go on; false when that failed (or
    // there was nothing to let go). Done by the destructor too.
    bool release();
    bool holding() const;

    struct Impl;

private:
    explicit CHold(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};
