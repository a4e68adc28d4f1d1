/*
 * Works out which people belong to a workspace and what they are called. workspace_people gathers
 * the ids found in the workspace's channels and calls, keeps the matching document users and makes
 * sure the local person is present. person_name takes a display name from presence, the view and
 * the identity in turn. mention_candidates combines the view's people with presence-only ids and
 * names each one through person_name.
 */
#include "app/people.h"

#include "doc/readers.h"

#include <algorithm>
#include <set>

namespace chat::app {

namespace {

// Empty strings count as blank too, since find_first_not_of then returns npos.
bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

} // namespace

std::vector<PersonEntry> workspace_people(const crdt::Document& doc, const std::vector<PersonEntry>& users,
                                          const std::vector<ChannelEntry>& channels,
                                          std::string_view workspace, const LocalIdentity& identity,
                                          doc::ChannelFigures* figures) {
    // Seeded with all the local person's ids, so a document user under an earlier id is kept even
    // if it left nothing in this workspace.
    std::set<std::string, std::less<>> ids;
    ids.insert(identity.id);
    ids.insert(identity.earlier_ids.begin(), identity.earlier_ids.end());
    for (const ChannelEntry& c : channels) {
        if (c.workspace != workspace)
            continue;
        if (figures)
            figures->collect_people(doc, c.id, ids);
        else
            doc::collect_message_people(doc, c.id, ids);
        if (c.voice)
            for (const CallParticipant& p : doc::call_participants(doc, c.id))
                ids.insert(p.user);
    }

    std::vector<PersonEntry> people;
    // Ids without a user entry drop out here.
    for (const PersonEntry& u : users)
        if (ids.contains(u.id))
            people.push_back(u);
    // Checked with is_local, so an entry under an earlier id counts and no second local entry is
    // added.
    bool has_local = std::any_of(people.begin(), people.end(),
                                 [&](const PersonEntry& p) { return identity.is_local(p.id); });
    if (!has_local)
        people.push_back(PersonEntry{.id = identity.id,
                                     .name = identity.name,
                                     .initials = identity.initials,
                                     .color_idx = identity.color_idx,
                                     .status = PresenceStatus::Online,
                                     .agent = false});
    // Ties on name fall back to id, so two people with the same name keep a fixed order.
    std::sort(people.begin(), people.end(), [](const PersonEntry& a, const PersonEntry& b) {
        return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    return people;
}

std::string person_name(std::string_view id, const ViewState& view, const PresenceNames& presence,
                        const LocalIdentity& identity) {
    // A name of only spaces at one source falls through to the next, ending with the id itself.
    if (auto it = presence.names.find(id); it != presence.names.end() && !is_blank(it->second))
        return it->second;
    if (const PersonEntry* p = view.find_person(id); p && !is_blank(p->name))
        return p->name;
    if (identity.is_local(id) && !is_blank(identity.name))
        return identity.name;
    return std::string(id);
}

std::vector<MentionCandidate> mention_candidates(const ViewState& view, const PresenceNames& presence,
                                                 const LocalIdentity& identity) {
    std::vector<MentionCandidate> out;
    std::set<std::string, std::less<>> seen;
    for (const PersonEntry& p : view.people) {
        out.push_back({p.id, person_name(p.id, view, presence, identity), p.agent});
        seen.insert(p.id);
    }
    // seen keeps a view person from appearing twice, and stable_sort keeps view people ahead of
    // presence-only ids with an equal name.
    for (const auto& [id, name] : presence.names)
        if (!seen.contains(id))
            out.push_back({id, person_name(id, view, presence, identity), false});
    std::stable_sort(out.begin(), out.end(),
                     [](const MentionCandidate& a, const MentionCandidate& b) { return a.name < b.name; });
    return out;
}

} // namespace chat::app
