// The directory operations of the home: each resolves the home afresh and creates what it
// promises, through Home and Perch.
#include <qor/owlery.h>
#include <qor/perch_path.h>

namespace qor {
namespace {

// The perch's directory once the id is known to be good; a refused id creates nothing, not
// even the home.
PerchPathResult created_owlery_dir_of(Result<Perch, UnsafeAgentId> perch, const Home& home) {
    if (!perch) return Failure{std::move(perch).error()};
    home.create_owlery();
    return perch->dir();
}

}  // namespace

std::filesystem::path home_dir() {
    const Home home = Home::resolve();
    home.create();
    return home.dir();
}

std::filesystem::path owlery_dir() {
    const Home home = Home::resolve();
    home.create_owlery();
    return home.owlery();
}

PerchPathResult flat_perch_dir(std::string_view owl_id) {
    const Home home = Home::resolve();
    return created_owlery_dir_of(Perch::flat(home, owl_id), home);
}

PerchPathResult nested_perch_dir(std::string_view parent_id, std::string_view owl_id) {
    const Home home = Home::resolve();
    return created_owlery_dir_of(Perch::nested(home, parent_id, owl_id), home);
}

PerchPathResult perch_dir_for(std::string_view owl_id) {
    const Home home = Home::resolve();
    return created_owlery_dir_of(Perch::of(home, owl_id), home);
}

std::filesystem::path sync_settings_path() {
    const Home home = Home::resolve();
    home.create();
    return home.settings_file();
}

}  // namespace qor
