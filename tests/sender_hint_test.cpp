// When a rejected receipt points to a sender whose settings differ from the
// line's, and what the hint says.
#include "bridge/sender_hint.h"

#include <gtest/gtest.h>

namespace ncbridge {
namespace {

TEST(SenderHint, MostCharactersMarkedOrABurstOfBreaksOnADamagedReceipt) {
    const std::string most = " (most characters arrived damaged: is the sender set to 4800 7E2? see NCBRIDGE_LINE_SETTINGS)";
    struct Case {
        const char* what;
        RejectReason reason;
        ReceivedCharacters characters;
        std::optional<std::string> hint;
    };
    const Case cases[] = {
        {"more than half marked", RejectReason::damaged, {10, 6, 0}, most},
        {"exactly half is not most", RejectReason::damaged, {10, 5, 0}, std::nullopt},
        {"breaks are marked characters too", RejectReason::damaged, {10, 3, 3}, most},
        {"all marked", RejectReason::damaged, {1, 1, 0}, most},
        {"a stray error", RejectReason::damaged, {200, 1, 0}, std::nullopt},
        {"two breaks are no burst", RejectReason::damaged, {200, 0, 2}, std::nullopt},
        {"a burst of breaks", RejectReason::damaged, {200, 1, 3},
         " (3 breaks on the line: is the sender set to 4800 7E2? see NCBRIDGE_LINE_SETTINGS)"},
        {"lost to an overrun, nothing marked", RejectReason::damaged, {10, 0, 0}, std::nullopt},
        {"incomplete", RejectReason::incomplete, {10, 0, 0}, std::nullopt},
        {"not UTF-8", RejectReason::not_utf8, {10, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        Receipt receipt;
        receipt.reason = c.reason;
        receipt.characters = c.characters;
        EXPECT_EQ(sender_mismatch_hint(receipt, serial::LineSettings{}), c.hint) << c.what;
    }
}

TEST(SenderHint, NamesTheLineSettingsAsSet) {
    Receipt receipt;
    receipt.characters = {4, 4, 0};
    EXPECT_EQ(sender_mismatch_hint(receipt, serial::LineSettings{9600, 8, serial::Parity::none, 1}),
              " (most characters arrived damaged: is the sender set to 9600 8N1? see NCBRIDGE_LINE_SETTINGS)");
}

}  // namespace
}  // namespace ncbridge
