// One virtual adapter falls silent while another goes on: the silent one
// takes every request in and records it, answers none and hands none to its
// bus; its switch is an adapter option of tessel-sim run.
#include <gtest/gtest.h>
#include <termios.h>

#include <vector>

#include "cli.h"
#include "testing/host_port.h"
#include "virtual_adapter.h"

namespace {

using sim::Bytes;
using sim::testing::HostPort;

TEST(AdapterSilence, OneAdapterFallsSilentAfterItsRequestsAndTheOtherGoesOn) {
    sim::VirtualAdapter quiet, talking;
    sim::VirtualDrive& drive = quiet.bus().addDrive(10);
    quiet.silence().afterRequests(2);
    quiet.start();
    talking.start();
    HostPort quietHost(quiet.slavePath()), talkingHost(talking.slavePath());
    const std::vector<Bytes> requests = {{9, 0}, {2, 2}, {2, 5}, {3, 10, 0}};
    // The record is read once the adapter has answered (or not) all it took in.
    for (const Bytes& request : requests) {
        ASSERT_EQ(quietHost.send(request), ssize_t(request.size()));
        EXPECT_FALSE(talkingHost.exchange(request).empty());
    }
    EXPECT_EQ(quiet.requests(), requests);
    EXPECT_EQ(quiet.replies(), (std::vector<Bytes>{{9, 1}, {2, 1}}));
    EXPECT_EQ(talking.replies().size(), requests.size());
    // Handed to no handler: the data rate and the drive's registration never took.
    EXPECT_EQ(quiet.canDataRateMbps(), 2);
    EXPECT_TRUE(quiet.registeredDriveIds().empty());
    EXPECT_EQ(drive.id(), 10);
    EXPECT_TRUE(quiet.silence().silent());
    EXPECT_FALSE(talking.silence().silent());

    quiet.silence().lift();
    tcflush(quietHost.fd(), TCIFLUSH);  // the two answers sent before it fell silent
    EXPECT_EQ(quietHost.exchange({9, 0}), (Bytes{9, 1}));
}

TEST(AdapterSilence, NowSilencesTheNextRequest) {
    sim::VirtualAdapter adapter;
    adapter.start();
    HostPort host(adapter.slavePath());
    EXPECT_EQ(host.exchange({9, 0}), (Bytes{9, 1}));
    adapter.silence().now();
    ASSERT_EQ(host.send({9, 0}), 2);
    EXPECT_EQ(adapter.requests().size(), 2u);
    EXPECT_EQ(adapter.replies().size(), 1u);
}

TEST(AdapterSilence, EachAdapterOfARunTakesItsOwnSwitch) {
    const auto args = sim::parseRunArguments({"--silent-after", "7", "--adapter", "1", "--drive", "20", "--adapter",
                                              "2", "--silent-after", "0", "--", "true"});
    EXPECT_EQ(args.silentAfterRequests, 7);
    EXPECT_EQ(args.moreAdapters.at(1).silentAfterRequests, -1);
    EXPECT_EQ(args.moreAdapters.at(2).silentAfterRequests, 0);
    EXPECT_THROW(sim::parseRunArguments({"--silent-after", "-1", "--", "true"}), std::invalid_argument);
    EXPECT_THROW(sim::parseRunArguments({"--silent-after", "--", "true"}), std::invalid_argument);
}

}  // namespace
