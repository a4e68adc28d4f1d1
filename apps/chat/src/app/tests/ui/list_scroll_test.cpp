#include "list_fixture.h"

#include <cmath>

namespace chat::app {
namespace {

// A channel of 40 of the local person's messages, one group each, so that
// every row registers its message menu.
class ScrollTest : public ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        m_batch = true;
        for (int i = 0; i < 40; ++i)
            m_ids.push_back(post("u_me", 1782400000 + 1000 * i, "Message number " + std::to_string(i)));
        m_batch = false;
        sync();
    }

    // Where a row's menu region starts on screen; NaN when not drawn.
    double row_y(std::string_view id) const {
        const HitRegion* r = region(HitKind::MessageMenu, id);
        return r ? r->rect.y0 : std::nan("");
    }

    std::vector<std::string> m_ids;
};

TEST_F(ScrollTest, StartsAtTheBottomAndClampsToTheContent) {
    draw_list();
    EXPECT_TRUE(list().at_bottom);
    EXPECT_EQ(list().scroll_offset, 0);
    EXPECT_EQ(count(HitKind::JumpToLatest), 0u);
    // The newest row ends 4 above the list's bottom; the oldest is not drawn.
    const HitRegion* last = region(HitKind::MessageMenu, m_ids.back());
    ASSERT_TRUE(last);
    EXPECT_NEAR(last->rect.y1 + 4, kArea.y1, 1e-9);
    EXPECT_FALSE(region(HitKind::MessageMenu, m_ids.front()));

    // Scrolling down past the newest message springs back.
    scroll_message_list(m_app, -5);
    draw_list();
    EXPECT_EQ(list().scroll_offset, 0);
    EXPECT_TRUE(list().at_bottom);

    // Scrolling far up stops with the first row under the day label.
    scroll_message_list(m_app, 1000);
    draw_list();
    EXPECT_FALSE(list().at_bottom);
    EXPECT_NEAR(list().scroll_offset, list().content_height - kArea.height(), 1e-9);
    EXPECT_NEAR(row_y(m_ids.front()), kArea.y0 + kListLead, 1e-9);
    EXPECT_EQ(count(HitKind::JumpToLatest), 1u);
}

TEST_F(ScrollTest, NewMessagesKeepScrolledUpRowsStill) {
    draw_list();
    scroll_message_list(m_app, 3);
    draw_list();
    ASSERT_FALSE(list().at_bottom);
    std::string watched = m_ids[30];
    double before = row_y(watched);
    ASSERT_FALSE(std::isnan(before));

    post("u_lena", 1782500000, "A new message arrives below");
    post("u_lena", 1782500100,
         "and another one, long enough to wrap onto a second line of the list at this width "
         "so that its height differs from the others");
    draw_list();
    EXPECT_FALSE(list().at_bottom);
    EXPECT_NEAR(row_y(watched), before, 1e-9);
}

TEST_F(ScrollTest, AtTheBottomTheListFollowsNewMessages) {
    draw_list();
    double before = row_y(m_ids.back());
    std::string fresh = post("u_me", 1782500000, "Newest");
    draw_list();
    EXPECT_TRUE(list().at_bottom);
    EXPECT_LT(row_y(m_ids.back()), before);
    const HitRegion* newest = region(HitKind::MessageMenu, fresh);
    ASSERT_TRUE(newest);
    EXPECT_NEAR(newest->rect.y1 + 4, kArea.y1, 1e-9);
}

TEST_F(ScrollTest, JumpCentresItsTargetWithinTheContent) {
    draw_list();
    const double middle = (kArea.y0 + kArea.y1) / 2;
    struct Case {
        size_t index;
        bool centred;
    };
    for (Case c : {Case{20, true}, Case{0, false}, Case{39, false}, Case{12, true}}) {
        std::string target = m_ids[c.index];
        list().jump_request = target;
        draw_list();
        EXPECT_FALSE(list().jump_request) << c.index;
        const HitRegion* r = region(HitKind::MessageMenu, target);
        ASSERT_TRUE(r) << c.index;
        // Each row is its menu region plus 4 below it.
        double centre = r->rect.y0 + (r->rect.height() + 4) / 2;
        if (c.centred)
            EXPECT_NEAR(centre, middle, 1e-9) << c.index;
        else if (c.index == 0)
            EXPECT_NEAR(r->rect.y0, kArea.y0 + kListLead, 1e-9);
        else
            EXPECT_TRUE(list().at_bottom);
    }
    // A reply is found through its thread's root; an unknown id is dropped.
    doc::MessageRecord reply;
    reply.parent = m_ids[15];
    std::string reply_id = post("u_lena", 1782500000, "in the thread", reply);
    list().jump_request = reply_id;
    draw_list();
    const HitRegion* root = region(HitKind::MessageMenu, m_ids[15]);
    ASSERT_TRUE(root);
    EXPECT_NEAR(root->rect.y0 + (root->rect.height() + 4) / 2, middle, 30);
    list().jump_request = "m_nowhere";
    double offset = list().scroll_offset;
    draw_list();
    EXPECT_FALSE(list().jump_request);
    EXPECT_EQ(list().scroll_offset, offset);
}

TEST_F(ScrollTest, ARevealIsScrolledToOnce) {
    draw_list();
    m_app.selection().reveal = m_ids[10];
    m_app.navigation().reveal_pending = true;
    draw_list();
    EXPECT_FALSE(m_app.navigation().reveal_pending);
    EXPECT_FALSE(list().at_bottom);
    ASSERT_TRUE(region(HitKind::MessageMenu, m_ids[10]));
    // Later frames leave the scroll alone.
    double offset = list().scroll_offset;
    draw_list();
    EXPECT_EQ(list().scroll_offset, offset);
}

TEST_F(ScrollTest, RegionsStayInsideTheListArea) {
    scroll_message_list(m_app, 2.5);
    draw_list();
    ASSERT_GT(m_regions.size(), 3u);
    for (const HitRegion& r : m_regions.all()) {
        EXPECT_GE(r.rect.y0, kArea.y0);
        EXPECT_LE(r.rect.y1, kArea.y1);
    }
}

TEST_F(ScrollTest, ShortChannelsStartAtTheTop) {
    m_app.select_channel("c_general");
    draw_list();
    EXPECT_TRUE(list().at_bottom);
    ASSERT_EQ(list().layout->rows.size(), 1u);
    const HitRegion* thread = nullptr;
    for (const HitRegion& r : m_regions.all())
        if (r.target.kind == HitKind::Reaction)
            thread = &r;
    ASSERT_TRUE(thread);
    EXPECT_LT(thread->rect.y0, kArea.y0 + 200);
}

} // namespace
} // namespace chat::app

namespace chat::app {
namespace {

// A long channel of texts whose lengths and line breaks vary, so that a
// height estimated from the length is often off.
class LongChannelTest : public ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        m_batch = true;
        for (int i = 0; i < 300; ++i) {
            std::string text = "Message " + std::to_string(i);
            if (i % 3 == 1)
                for (int w = 0; w < 40 + i % 17; ++w)
                    text += " wide words";
            if (i % 5 == 2)
                text += "\nsecond line\n\nfourth line";
            // Another author every few messages: headers come and go.
            m_ids.push_back(post(i % 4 == 0 ? "u_lena" : "u_me", 1782400000 + 60 * i, text));
        }
        m_batch = false;
        sync();
    }

    const ListLayout& layout() { return *list().layout; }

    // Every drawn row carries its measured height, the height measure_row
    // gives its message.
    void expect_drawn_rows_measured() {
        size_t drawn = 0;
        for (const auto& [id, rect] : m_app.interface_state().frame.message_rows) {
            const ListRow* row = layout().find(id);
            ASSERT_TRUE(row) << id;
            EXPECT_TRUE(row->exact) << id;
            const MessageView& m = m_app.view().messages[row->message];
            bool replies = thread_summary(layout(), id) != nullptr;
            RowMeasure exact =
                measure_row(m, row->measure.first_in_group, replies, std::nullopt, layout().metrics);
            EXPECT_NEAR(row->measure.height(), exact.height(), 1e-9) << id;
            ++drawn;
        }
        EXPECT_GT(drawn, 2u);
    }

    size_t measured_rows() {
        size_t n = 0;
        for (const ListRow& row : layout().rows)
            n += row.exact;
        return n;
    }

    // Where a drawn row starts on screen; NaN when not drawn.
    double row_y(std::string_view id) const {
        for (const auto& [drawn, rect] : m_app.interface_state().frame.message_rows)
            if (drawn == id)
                return rect.y0;
        return std::nan("");
    }

    std::vector<std::string> m_ids;
};

TEST_F(LongChannelTest, OnlyRowsNearTheViewAreMeasured) {
    draw_list();
    EXPECT_TRUE(list().at_bottom);
    expect_drawn_rows_measured();
    // The list opens at its newest rows; the oldest wait until they are near.
    EXPECT_LT(measured_rows(), layout().rows.size() / 2);
    EXPECT_FALSE(layout().rows.front().exact);
    EXPECT_NEAR(row_y(m_ids.back()) + layout().find(m_ids.back())->measure.height(), kArea.y1, 1e-9);
}

TEST_F(LongChannelTest, ScrollingUpMovesTheRowsInViewByTheScrollAlone) {
    draw_list();
    // Rows above the view get measured as they come near; the rows in view
    // move by exactly what was scrolled, never by a corrected estimate.
    for (int step = 0; step < 200 && std::isnan(row_y(m_ids.front())); ++step) {
        const auto& rows = m_app.interface_state().frame.message_rows;
        ASSERT_FALSE(rows.empty());
        // A row in the middle: its drawn rectangle is not cut by the list's edge.
        std::string watched = rows[rows.size() / 2].first;
        double before = row_y(watched);
        scroll_message_list(m_app, 3);
        draw_list();
        expect_drawn_rows_measured();
        double after = row_y(watched);
        // (Unless the top was reached and the scroll stopped short.)
        if (!std::isnan(after) && std::isnan(row_y(m_ids.front())))
            EXPECT_NEAR(after - before, 3 * 44, 1e-6) << "step " << step << " " << watched;
    }
    // At the top: the oldest row sits under the day label.
    scroll_message_list(m_app, 1e6);
    draw_list();
    expect_drawn_rows_measured();
    EXPECT_NEAR(row_y(m_ids.front()), kArea.y0 + kListLead, 1e-9);
}

TEST_F(LongChannelTest, AJumpToAnOldMessageCentresItMeasured) {
    draw_list();
    const double middle = (kArea.y0 + kArea.y1) / 2;
    std::string target = m_ids[40];
    ASSERT_FALSE(layout().find(target)->exact);
    list().jump_request = target;
    draw_list();
    const ListRow* row = layout().find(target);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->exact);
    EXPECT_NEAR(row_y(target) + row->measure.height() / 2, middle, 1e-9);
    expect_drawn_rows_measured();
}

} // namespace
} // namespace chat::app
