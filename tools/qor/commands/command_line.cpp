/*
 * Turns the program's arguments into one action, runs it and returns the exit status. QorApp
 * declares the commands with CLI11, whose parse writes the values into request objects held as
 * members; each runnable command is stored with a function that reads those members when called.
 * run_command_line parses first, then applies --home, then looks up the action and calls it with
 * the streams. That order matters, since the actions find the home through what use_home_option
 * has set. Wrong usage gives Exit::Usage, and an exception from an action becomes a message and
 * Exit::Failure.
 */
#include "commands/command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qor/fatal_error.h>

#include "base/describe_error.h"
#include "commands/commands.h"
#include "commands/home_choice.h"
#include "commands/listen_command.h"
#include "commands/repair_command.h"
#include "commands/version_text.h"
#include "commands/count_option.h"
#include "commands/duration_option.h"
#include "commands/queue_commands.h"
#include "inspection/home_inspection.h"
#include "doctor/doctor.h"
#include "hook/hook_command.h"
#include "mcp/mcp_command.h"

namespace qor::cli {
namespace {

// The description of the top-level app, which CLI11 prints near the head of qor --help.
constexpr const char* OVERVIEW =
    "qor looks inside the mailbox that agents share on this machine: the agent registry, the "
    "agents' spools and the sync settings, and steers it: it removes the rows of dead agents, "
    "delivers a message and sets the sync state. The inspecting commands create nothing.";

// Ends the help of the top level and, through command, of each subcommand. The numbers stand for
// Exit::Success, Exit::Failure and Exit::Usage, so the text has to change with them.
constexpr const char* FOOTER =
    "The home is --home DIR when given, else QOR_HOME, else the platform's default (see qor home).\n"
    "Exit status: 0 on success, 1 on a failure, 2 on a usage error.";

constexpr const char* JSON_HELP = "Print JSON instead of the human form";

// Matches the texts the library writes into the settings: RFC 3339 in UTC with whole
// seconds, as 2026-01-31T09:15:00Z. They are compared as bytes, so any other shape would
// silently never (or always) come due.
std::string check_timestamp(const std::string& text) {
    // A d stands for one ASCII digit and every other character for itself, 20 characters in all.
    // The check is of form alone; it does not judge the numbers.
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
    bool fits = text.size() == SHAPE.size();
    // The size was compared first, so text[i] stays in range, and the loop ends at the first
    // mismatch: 2026-01-31 09:15:00Z has the right length but fails at index 10, where T is
    // expected.
    for (std::size_t i = 0; fits && i < SHAPE.size(); ++i)
        fits = SHAPE[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == SHAPE[i];
    // CLI11 reads an empty string from a check as acceptance and any other text as the error
    // message. The other check functions here follow the same rule.
    return fits ? std::string() : "not a time like 2026-01-31T09:15:00Z (UTC, whole seconds)";
}

// The sender id heads the live frame's first line, so a line end in it would split that line
// (the library spools such a message instead); a carriage return is refused with it, since it
// reads as a line end to a person and to many tools.
std::string check_sender_id(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos ? std::string()
                                                           : "a sender id holds no line feed or carriage return";
}

// The stored text of every state, as qor sync set lists them: {unset,enabled,...}.
std::string sync_state_choices() {
    // The states are listed by hand, so a new SyncState has to be added here to show up in the
    // help and in the refusal of an unknown state. The first name gets the opening brace before
    // it, each later one a comma.
    std::string choices;
    for (const SyncState state :
         {SyncState::Unset, SyncState::Enabled, SyncState::Declined, SyncState::RemindLater, SyncState::Failing})
        choices += (choices.empty() ? "{" : ",") + std::string(sync_state_text(state));
    return choices + "}";
}

// What the user asked for, filled in by parsing.
struct Request {
    // Options are bound to these members by reference, so the object has to stay in place while
    // CLI11 parses. A member whose option is not given keeps the value it starts with.
    std::string home;
    bool json = false;
    // Used by spool list and send. The commands of the agent's side and the queue keep their ids
    // in agent_ and queue_.
    std::string owl_id;
    std::string sender_id;
    std::string body;
    std::string state_text;
    SyncState state = SyncState::Unset;  // read from state_text by the STATE option's check
    // Empty stands for an option that was not given, which is unambiguous because check_timestamp
    // lets no empty text through.
    std::string remind_after;
    bool probe = false;    // agents
    bool dry_run = false;  // prune, doctor --fix
    bool fix = false;      // doctor
    bool quick = false;    // doctor
};

using Action = std::function<Exit(const Context&)>;

// Owns the parser together with everything it writes to. The options refer to its members and the
// actions capture this, so an object has to stay where it was built.
class QorApp {
public:
    QorApp() : app_(OVERVIEW, "qor") {
        // No command is required while parsing: missing_command says what is missing after it,
        // so that an unknown word is reported as unknown rather than as a missing command.
        // Fallthrough lets --home follow the command too.
        app_.fallthrough();
        app_.footer(FOOTER);
        home_option_ = app_.add_option("--home", request_.home, "Use DIR as the home for this run, instead of QOR_HOME")
                           ->type_name("DIR");
        // add_inspections has to come first: it creates the spool and sync groups, and add_changes
        // and add_agent_side hang commands of their own on them. The order of the calls is also
        // the order in which missing_command names the commands.
        add_inspections();
        add_changes();
        add_agent_side();
        add_doctor();
        add_version();
    }

    CLI::App& app() { return app_; }

    // The action of the one subcommand that was parsed.
    Action chosen() const {
        // parsed() holds for a group as well as for its command, as for spool and list in qor
        // spool list. Groups are not in actions_, so a group alone finds nothing here and the
        // caller gets an empty function.
        for (const auto& [command, action] : actions_)
            if (command->parsed()) return action;
        return nullptr;
    }

    // What to say when no command was named: the top level or a group (spool, sync) was given
    // without one of its commands.
    std::string missing_command() const {
        // Starts at the top level and goes down to a group when one was named, so the message
        // lists the commands that could have followed.
        const CLI::App* level = &app_;
        for (const CLI::App* group : {spool_, sync_})
            if (group->parsed()) level = group;
        std::string names;
        // The empty filter asks CLI11 for all subcommands; without an argument it would return
        // only the parsed ones. For qor sync the result is "sync: missing command, one of: status,
        // set".
        for (const CLI::App* sub : level->get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
        const std::string prefix = level == &app_ ? "" : level->get_name() + ": ";
        return prefix + "missing command, one of: " + names;
    }

    std::optional<std::string> home_option() const {
        // Asks the option rather than the text, so that an empty --home is not mistaken for none:
        // it is passed on and judged by home_option_problem.
        if (home_option_->count() == 0) return std::nullopt;
        return request_.home;
    }

private:
    // A subcommand: summary in the parent's list and atop its own help, details below it.
    CLI::App* command(CLI::App& parent, const char* name, const char* summary, const char* details, Action action) {
        // The parent owns the subcommand and keeps it at the same address when more are added, so
        // the returned pointer can be stored.
        CLI::App* sub = parent.add_subcommand(name, summary);
        sub->footer(std::string(details) + "\n\n" + FOOTER);
        // A group passes nullptr and is not recorded, which leaves it to missing_command to answer
        // when it is named alone.
        if (action) actions_.emplace_back(sub, std::move(action));
        return sub;
    }

    // For commands whose action passes request_.json on. The queue commands and spool ack set
    // queue_.json instead, since their functions are handed the QueueRequest alone.
    void json_flag(CLI::App* sub) { sub->add_flag("--json", request_.json, JSON_HELP); }

    // -V, --version and the command version say the same; the text is made only when asked
    // for, since the running SQLite's version is a call into the library.
    void add_version() {
        // CLI11 ends the parse for this flag with an exception whose exit code is 0, so
        // run_command_line treats it as it treats --help and no action runs.
        app_.set_version_flag(
            "-V,--version", [] { return version_text(); },
            "Print the version of qor and of the SQLite it runs on, and exit");
        command(app_, "version", "Print the version of qor and of the SQLite it runs on",
                "Print the version of qor and of SQLite: one version when the SQLite qor was built with is the "
                "one it runs on, else both.",
                [](const Context& c) {
                    c.out << version_text() << '\n';
                    return Exit::Success;
                });
    }

    void add_inspections() {
        // The function reads request_ only when it is called. While the commands are being
        // declared nothing has been parsed, so a copy of json taken here would stay false.
        json_flag(command(app_, "home", "Print the home directory and the rule that chose it",
                          "Print the home directory this run uses and which rule chose it: --home, QOR_HOME, "
                          "or the platform's default (XDG_DATA_HOME or HOME; LOCALAPPDATA or USERPROFILE on "
                          "Windows). Creates nothing.",
                          [this](const Context& c) { return run_home(c, request_.json); }));
        CLI::App* agents =
            command(app_, "agents", "List the registered agents, whether each is alive and reachable",
                    "List the agent registry as it is read: every row with whether its process is alive, "
                    "whether its address is a loopback address that a live send would use, and whether "
                    "another row has the same address. --probe also connects to every such address (500 ms "
                    "each, many at once) and closes again without sending a byte. Creates nothing.",
                    [this](const Context& c) { return run_agents(c, request_.json, request_.probe); });
        json_flag(agents);
        agents->add_flag("--probe", request_.probe, "Try to connect to every live address and show who answered");

        CLI::App* spool =
            command(app_, "spool", "Look into the agents' spools",
                    "spool list OWL shows one agent's messages, spool count every spool's numbers; spool take "
                    "and spool purge act for the agent.",
                    nullptr);
        CLI::App* list = command(*spool, "list", "List the messages in the spool of OWL, oldest first",
                                 "List every message in the spool of OWL, oldest first. The perch is inferred from "
                                 "the id: -vantil and -w<n> agents nest under their parent. A perch without a spool "
                                 "lists nothing; a missing perch is an error. Creates nothing.",
                                 [this](const Context& c) {
                                     return run_spool_list(c, request_.owl_id, request_.json);
                                 });
        // required() makes CLI11 refuse the command without an id, so the action can count on a
        // value having been given. Whether it is a usable id is left to the command itself.
        list->add_option("OWL", request_.owl_id, "The agent's id")->required();
        json_flag(list);
        json_flag(command(*spool, "count", "Count the messages of every spool under the owlery",
                          "Count the messages of every spool under the owlery, in flat and nested perches: all "
                          "rows, the rows not yet delivered, and whether the .has-messages marker is there. "
                          "Creates nothing.",
                          [this](const Context& c) { return run_spool_count(c, request_.json); }));

        CLI::App* sync = command(app_, "sync", "See or set the sync settings record",
                                 "The record is the member \"sync\" of settings.json in the home.", nullptr);
        json_flag(command(*sync, "status", "Print the sync record as stored",
                          "Print the sync settings record as the library reads it from settings.json, and how "
                          "the file stood. Creates nothing.",
                          [this](const Context& c) { return run_sync_status(c, request_.json); }));
        // Kept for the add functions that run later and for missing_command, which asks which
        // group was named.
        spool_ = spool;
        sync_ = sync;
    }

    void add_changes() {
        CLI::App* prune =
            command(app_, "prune", "Remove the registry rows of agents whose process is gone",
                    "Remove the registry rows of agents whose process is gone and at whose live address nothing "
                    "answers (each tried for 500 ms, many at once, without a byte sent), as the delivery router "
                    "would, in one transaction, and name them. A row goes only while it still holds the pid "
                    "found dead. Rows whose pid is no process id stay; so do rows of ended processes whose "
                    "address answers or is no loopback address, each named in a note. --dry-run names them "
                    "and changes nothing. Creates nothing when there is no registry.",
                    [this](const Context& c) { return run_prune(c, request_.json, request_.dry_run); });
        json_flag(prune);
        // Shares its member with doctor's flag of the same name. Here it stands alone, while
        // doctor accepts it only beside --fix.
        prune->add_flag("--dry-run", request_.dry_run, "Name the rows that would be removed; change nothing");

        CLI::App* send = command(app_, "send", "Deliver a message to an agent, live or through its spool",
                                 "Deliver BODY to OWL as the library does: live over TCP when the registry gives a "
                                 "reachable loopback address, else into the spool of OWL. Prints the route, live "
                                 "or spooled, as its first word.",
                                 [this](const Context& c) {
                                     return run_send(c, request_.owl_id, request_.sender_id, request_.body,
                                                     request_.json, send_ttl_);
                                 });
        send->add_option("OWL", request_.owl_id, "The recipient's id")->required();
        // The empty description of the validator adds nothing to the type name in the help, which
        // stays ID.
        send->add_option("--from", request_.sender_id, "The sender id the message carries (default: none)")
            ->type_name("ID")
            ->check(CLI::Validator(check_sender_id, ""));
        send->add_option("BODY", request_.body, "The message; - reads it from standard input")->required();
        json_flag(send);
        // The text is parsed twice: check_lease accepts or refuses it, and then this function
        // keeps the value, so 15m is stored as 900 seconds. Since the check refuses anything below
        // one second, send_ttl_ holds either nothing or at least 1.
        send->add_option_function<std::string>(
                "--ttl", [this](const std::string& text) { send_ttl_ = parse_duration(text); },
                "Let the message expire SECONDS after it is sent (also 90s, 15m, 2h, 1d); it then goes to the "
                "spool, which keeps the time to live, never live")
            ->type_name("SECONDS")
            ->check(CLI::Validator(check_lease, "SECONDS"));

        CLI::App* set = command(*sync_, "set", "Save the sync record with a new state",
                                "Save the sync record with STATE (and --remind-after), keeping every other member "
                                "of settings.json and of the record. A settings file that is no readable JSON "
                                "object, or whose sync member is no valid record, is left as it is and the "
                                "command fails.",
                                [this](const Context& c) { return run_set(c); });
        // The bound member receives just the text. The state that gets saved is stored by the
        // check, which runs during the parse and so before the action. The choices serve as the
        // validator's description, which puts them into the help.
        set->add_option("STATE", request_.state_text, "The state to store")
            ->required()
            ->check(CLI::Validator([this](const std::string& text) { return read_sync_state(text); },
                                   sync_state_choices()));
        set->add_option("--remind-after", request_.remind_after,
                        "When a remind-later offer comes due, as 2026-01-31T09:15:00Z")
            ->type_name("TS")
            ->check(CLI::Validator(check_timestamp, ""));

        // listen, mcp and hook have their options declared by functions of their own. command
        // returns the new subcommand for them to fill, and the request they fill is the member
        // that the action passes on later.
        add_listen_options(*command(app_, "listen", LISTEN_SUMMARY, LISTEN_DETAILS,
                                    [this](const Context& c) { return run_listen(c, listen_); }),
                           listen_);

        add_mcp_options(*command(app_, "mcp", MCP_SUMMARY, MCP_DETAILS, [this](const Context& c) { return run_mcp(c, mcp_); }),
                        mcp_);
        add_hook_options(*command(app_, "hook", HOOK_SUMMARY, HOOK_DETAILS,
                                  [this](const Context& c) { return run_hook(c, hook_); }),
                         hook_);

        command(app_, "prompt", "Write the sync prompt envelope",
                "Write the sync prompt envelope to standard output, byte for byte, with no line feed after it.",
                [](const Context& c) { return run_prompt(c); });
    }

    // What an agent does for itself, by hand: register, unregister, take from its spool and
    // purge it. The options live in agent_ so that they stay apart from the other commands'.
    void add_agent_side() {
        CLI::App* reg = command(app_, "register", "Write the registry row of an agent, as its registration does",
                                "Write the registry row of OWL with ADDRESS, the pid of the agent's process "
                                "(--pid, required: qor itself ends at once, so a row with its pid would look dead "
                                "from the start) and the time now, replacing an earlier row of OWL. A live send "
                                "goes only to a loopback address.",
                                [this](const Context& c) {
                                    return run_register(c, agent_.owl_id, agent_.address, agent_.pid);
                                });
        reg->add_option("OWL", agent_.owl_id, "The agent's id")->required();
        reg->add_option("ADDRESS", agent_.address, "Where the agent listens, as 127.0.0.1:41234 or [::1]:41234")
            ->required()
            ->check(CLI::Validator(check_socket_address, "HOST:PORT"));
        // unregister binds the same member. Here the option is required, so the pid in the row is
        // one the user named and not the 0 the member starts with.
        reg->add_option("--pid", agent_.pid, "The pid of the agent's process, which the row holds")
            ->type_name("PID")
            ->required();

        CLI::App* unreg = command(app_, "unregister", "Remove the registry row of an agent",
                                  "Remove the registry row of OWL whatever it holds, or with --pid only while it "
                                  "holds PID, so that a newer registration survives. Fails when no row went, and on "
                                  "a missing home. Changes only an existing registry.",
                                  [this](const Context& c) {
                                      return run_unregister(c, agent_.owl_id, unregister_pid());
                                  });
        unreg->add_option("OWL", agent_.owl_id, "The agent's id")->required();
        // The option is kept because its absence has a meaning of its own, which unregister_pid
        // reads: remove the row whatever pid it holds.
        unpid_option_ =
            unreg->add_option("--pid", agent_.pid, "Remove the row only while it holds PID")->type_name("PID");

        CLI::App* take = command(*spool_, "take", "Take the waiting messages of OWL: print them, mark them delivered",
                                 "Print the messages waiting in the spool of OWL (not delivered, not expired; "
                                 "deferred ones last, oldest first) and mark them delivered in the same "
                                 "transaction, as an agent's take does: each is handed out once. Removes the "
                                 ".has-messages marker when none is left. A missing spool gives nothing and is "
                                 "not created; a missing home is an error.",
                                 [this](const Context& c) {
                                     return run_spool_take(c, agent_.owl_id, limit(), request_.json);
                                 });
        take->add_option("OWL", agent_.owl_id, "The agent's id")->required();
        // Kept for limit(). When it was not given, run_spool_take asks for as many messages as a
        // size_t can count.
        limit_option_ = take->add_option("--limit", agent_.limit, "Take at most N messages")
                            ->type_name("N")
                            ->check(CLI::Validator(check_limit, "N"));
        json_flag(take);

        CLI::App* purge = command(*spool_, "purge", "Remove the delivered and expired messages of OWL",
                                  "Remove the rows of the spool of OWL that are delivered or whose time to live "
                                  "has run out, and say how many went. Waiting messages stay. A missing spool is "
                                  "not created; a missing home is an error.",
                                  [this](const Context& c) {
                                      // The id was parsed into agent_, but run_spool_purge_by sees
                                      // only queue_, so it is copied over just before the call.
                                      queue_.owl_id = agent_.owl_id;
                                      return run_spool_purge_by(c, queue_);
                                  });
        purge->add_option("OWL", agent_.owl_id, "The agent's id")->required();
        // The three flags can be combined and none is required. What a request without them
        // removes is left to run_spool_purge_by.
        purge->add_flag("--delivered", queue_.purge.delivered, "Remove the delivered messages (alone, or with the "
                                                               "rules given beside it)");
        purge->add_flag("--expired", queue_.purge.expired, "Remove the messages whose time to live has run out");
        purge->add_flag("--dead", queue_.purge.dead, "Remove the dead letters");

        CLI::App* ack = command(*spool_, "ack", "Mark messages of OWL done, by their ids",
                                "Mark the waiting messages of OWL with these ids delivered, as an agent's ack "
                                "does (qor listen --manual-ack leaves every message waiting for this), and say "
                                "how many changed. Removes the .has-messages marker when none is left. A missing "
                                "spool is not created.",
                                [this](const Context& c) {
                                    // delete, defer and revive bind queue_ directly, whereas ack
                                    // collects its values in agent_, so both the id and the list
                                    // have to be handed over here.
                                    queue_.owl_id = agent_.owl_id;
                                    queue_.ids = agent_.ids;
                                    return run_spool_ack_ids(c, queue_);
                                });
        ack->add_option("OWL", agent_.owl_id, "The agent's id")->required();
        // Bound to a vector, so one or more ids can follow OWL, and each has to read as a 64-bit
        // integer.
        ack->add_option("ID", agent_.ids, "The ids of the messages, as spool list and qor listen show them")
            ->required();
        ack->add_flag("--json", queue_.json, JSON_HELP);
        // Called between ack and repair, which places the queue commands there in the list of the
        // group. It needs spool_ to be set already.
        add_queue_commands();

        CLI::App* repair = command(*spool_, "repair", "Set a broken spool of OWL aside and save what can be read",
                                   "When the spool of OWL is no SQLite database, fails SQLite's check or has a "
                                   "messages table without a column every write names: move it, with its -wal, "
                                   "-shm and -journal, aside as spool.db.broken-<time> in its perch (kept byte for "
                                   "byte, never over another file), save every row SQLite's recovery can read into a "
                                   "fresh spool with its id, start new ids above the highest seen, write or remove "
                                   "the .has-messages marker to match, and say what was saved and what was not. "
                                   "Refused while another process holds the spool. A healthy or missing spool is "
                                   "left as it is. See doc/spool-repair.md.",
                                   [this](const Context& c) {
                                       return run_spool_repair(c, agent_.owl_id, request_.json);
                                   });
        repair->add_option("OWL", agent_.owl_id, "The agent's id")->required();
        json_flag(repair);
    }

    // The spool's queue: pending with a lease, delete, defer --for, dead, revive and depth.
    void add_queue_commands() {
        // Declares a command whose function takes the QueueRequest. The action copies the pointer
        // run, because the parameter is gone by the time the action is called; queue_ is reached
        // through this and so holds the parsed values by then.
        const auto queue_command = [this](const char* name, const char* summary, const char* details,
                                          Exit (*run)(const Context&, const QueueRequest&)) {
            CLI::App* sub = command(*spool_, name, summary, details,
                                    [this, run](const Context& c) { return run(c, queue_); });
            sub->add_option("OWL", queue_.owl_id, "The agent's id")->required();
            sub->add_flag("--json", queue_.json, JSON_HELP);
            return sub;
        };
        // For pending and defer, the two queue commands that can use up a message's attempts.
        // Without the option max_attempts keeps the value QueueRequest starts with.
        const auto max_attempts = [this](CLI::App* sub) {
            sub->add_option("--max-attempts", queue_.max_attempts,
                            "How many attempts a message has before it becomes a dead letter (default 10)")
                ->type_name("N")
                ->check(CLI::Validator(check_limit, "N"));
        };
        const auto limit = [this](CLI::App* sub) {
            sub->add_option_function<std::string>(
                   "--limit",
                   [this](const std::string& text) {
                       // CLI11 runs check_limit before this function, so a text without a positive
                       // count has been refused already and the 1 only completes the expression.
                       queue_.limit = static_cast<std::size_t>(positive_count(text).value_or(1));
                       // Noted beside the number, so that a command can tell a limit the user gave
                       // from the one the request starts with.
                       queue_.limit_given = true;
                   },
                   "Show at most N messages")
                ->type_name("N")
                ->check(CLI::Validator(check_limit, "N"));
        };
        const auto ids = [this](CLI::App* sub, const char* what) {
            sub->add_option("ID", queue_.ids, what)->required();
        };

        CLI::App* pending = queue_command(
            "pending", "Show the waiting messages of OWL; with --lease, hand them out under a lease",
            "Print the messages waiting in the spool of OWL (not delivered, not expired, not deferred to a later "
            "time, not leased, no dead letter; deferred ones last, oldest first). Without --lease nothing "
            "changes. With --lease DURATION each message printed is leased: it counts one more attempt and is "
            "not handed out again until the lease runs out, unless spool ack, defer or delete come first; a "
            "message whose attempts reached --max-attempts becomes a dead letter instead. A missing spool gives "
            "nothing and is not created; a missing home is an error.",
            run_spool_pending);
        limit(pending);
        // Without the option this function does not run and queue_.lease is left as it starts.
        // With it the value is at least one second, because check_lease has refused anything
        // shorter.
        pending
            ->add_option_function<std::string>(
                "--lease", [this](const std::string& text) { queue_.lease = parse_duration(text); },
                "Lease what is printed for DURATION: seconds, or 90s, 15m, 2h, 1d (at least one second)")
            ->type_name("DURATION")
            ->check(CLI::Validator(check_lease, "DURATION"));
        max_attempts(pending);

        // expected(1) holds the list to a single id. The member is the same vector that defer and
        // revive fill with several, so without it delete would accept more than its help
        // describes.
        queue_command("delete", "Remove one message of OWL, by its id",
                      "Remove the message of OWL with this id, whatever its state, and fail when there is no such "
                      "message. Removes the .has-messages marker when nothing is left waiting, leased or deferred.",
                      run_spool_delete)
            ->add_option("ID", queue_.ids, "The id of the message")
            ->required()
            ->expected(1);

        CLI::App* defer = queue_command(
            "defer", "Put messages of OWL back, not to be handed out before a delay",
            "Make the messages of OWL with these ids wait again, not before --for DURATION from now, their lease "
            "ended. Each that was not leased counts one more attempt; one whose attempts reach --max-attempts "
            "becomes a dead letter. Says how many changed (dead letters and unknown ids do not).",
            run_spool_defer_for);
        ids(defer, "The ids of the messages");
        // delay takes a plain duration and not an optional, so value_or gives back the present
        // value to satisfy the type; check_delay has already refused a text that does not parse.
        // Unlike a lease, a delay of 0 is accepted.
        defer
            ->add_option_function<std::string>(
                "--for", [this](const std::string& text) { queue_.delay = parse_duration(text).value_or(queue_.delay); },
                "How long the messages wait: seconds, or 90s, 15m, 2h, 1d")
            ->type_name("DURATION")
            ->required()
            ->check(CLI::Validator(check_delay, "DURATION"));
        max_attempts(defer);

        // queue_command returns the subcommand, so the helper that adds the option can be wrapped
        // around it. dead gets a limit this way, and revive below gets its ids.
        limit(queue_command("dead", "List the dead letters of OWL",
                            "List the dead letters of OWL: messages that used up their attempts. They are kept "
                            "and never handed out until spool revive brings them back; spool purge --dead "
                            "removes them. Creates nothing.",
                            run_spool_dead));
        ids(queue_command("revive", "Bring dead letters of OWL back to wait again",
                          "Make the dead letters of OWL with these ids wait again at once, their attempts at 0, "
                          "and say how many changed.",
                          run_spool_revive),
            "The ids of the dead letters");
        queue_command("depth", "Count the messages of OWL by state",
                      "Count the messages of OWL that are neither delivered nor expired: waiting, leased, "
                      "deferred to a later time, and dead letters. Creates nothing.",
                      run_spool_depth);
    }

    void add_doctor() {
        CLI::App* doctor =
            command(app_, "doctor", "Check the home and say what is wrong with it",
                    "Check the home, the owlery, the registry, every perch with its spool and marker, "
                    "settings.json, the permissions of the stores and the settings, the -wal and -shm files "
                    "left beside a database, and the SQLite qor runs on; one line per finding, with its "
                    "severity (error, warning, info) and a hint, and in --json a stable code. Exit status 1 when "
                    "an error or a warning is found. Changes nothing: every file keeps its bytes, a leftover -wal "
                    "or -shm included. --fix does what is safe and loses nothing, one line each: the marker "
                    "written or removed to match the spool, files made private, rows of ended agents removed as "
                    "qor prune does, a broken spool repaired as qor spool repair does, a spool moved to the perch "
                    "its agent reads when that one has none; then it checks again. --fix --dry-run says what "
                    "--fix would do and changes nothing. --quick skips the check of every page of each store "
                    "(PRAGMA quick_check), and says so once.",
                    [this](const Context& c) {
                        // The braces fill the request by position: JSON, fix, dry run, quick. All
                        // four are bools, so a swapped pair would still compile and, for example,
                        // change files where only a report was asked for. Keep the order in step
                        // with the type.
                        return run_doctor(c, {request_.json, request_.fix, request_.dry_run, request_.quick});
                    });
        json_flag(doctor);
        // The option is kept so that --dry-run can name it in needs(), which makes CLI11 refuse
        // --dry-run without --fix as a usage error.
        CLI::Option* fix =
            doctor->add_flag("--fix", request_.fix, "Do what is safe for each finding that has a fix, then check again");
        doctor->add_flag("--dry-run", request_.dry_run, "With --fix: say what it would do; change nothing")->needs(fix);
        doctor->add_flag("--quick", request_.quick, "Skip the check of every page of each store (PRAGMA quick_check)");
    }

    // This check and the three after it are static, since they only judge the text and can be
    // given to a validator as plain functions. read_sync_state is not, because it also stores what
    // it read.
    static std::string check_socket_address(const std::string& text) {
        return parse_socket_address(text) ? std::string() : "not an address like 127.0.0.1:41234 or [::1]:41234";
    }

    static std::string check_lease(const std::string& text) {
        // Serves both --ttl and --lease. A bare 90 and 90s are both accepted, but 0, which is a
        // valid delay, fails the comparison with 1.
        const std::optional<std::chrono::seconds> lease = parse_duration(text);
        return lease && lease->count() >= 1 ? std::string() : "not a duration of 1 second or more, as 90, 90s, 15m";
    }

    static std::string check_delay(const std::string& text) {
        return parse_duration(text) ? std::string() : "not a duration, as 0, 90, 90s, 15m, 2h, 1d";
    }

    static std::string check_limit(const std::string& text) {
        // Shared by each --limit and by --max-attempts, so 0 is refused for all of them.
        return positive_count(text) ? std::string() : "not a count of 1 or more";
    }

    // unregister's --pid, when given.
    std::optional<std::uint32_t> unregister_pid() const {
        // The number cannot show whether the option was given, since 0 is its starting value and
        // could also be typed.
        if (unpid_option_->count() == 0) return std::nullopt;
        return agent_.pid;
    }

    std::optional<std::size_t> limit() const {
        // No option means no limit, which the starting value of 0 would not express.
        if (limit_option_->count() == 0) return std::nullopt;
        return agent_.limit;
    }

    // The check of STATE is where its text is parsed, the one time: it keeps the state for
    // run_set and refuses any text that is not a stored one.
    std::string read_sync_state(const std::string& text) {
        const std::optional<SyncState> state = parse_sync_state(text);
        // The refusal repeats the text and lists the valid states, so the user need not open the
        // help to correct it.
        if (!state) return text + " not in " + sync_state_choices();
        // Reached only with an accepted text. As STATE is required, run_set does not run on the
        // starting value Unset unless the user named that state.
        request_.state = *state;
        return {};
    }

    Exit run_set(const Context& context) const {
        std::optional<std::string> remind_after;
        // Passed on as no value when the option is missing, so that run_sync_set leaves the stored
        // time alone instead of clearing it.
        if (!request_.remind_after.empty()) remind_after = request_.remind_after;
        return run_sync_set(context, request_.state, remind_after);
    }

    // Owns the commands and options that the pointers below refer to, so they are valid as long as
    // this object and are not to be deleted.
    CLI::App app_;
    Request request_;
    ListenRequest listen_;
    McpRequest mcp_;
    HookRequest hook_;
    CLI::Option* home_option_ = nullptr;
    CLI::App* spool_ = nullptr;
    CLI::App* sync_ = nullptr;
    // One entry for each command that can run, in the order they were declared; chosen searches it
    // from the front.
    std::vector<std::pair<CLI::App*, Action>> actions_;

    struct AgentRequest {
        std::string owl_id;
        std::string address;
        // The numbers start at 0 but are not read as they stand: either the option is required, or
        // unregister_pid and limit() first ask whether it was given.
        std::uint32_t pid = 0;
        std::size_t limit = 0;
        std::vector<std::int64_t> ids;
    };
    AgentRequest agent_;
    QueueRequest queue_;
    // Stays empty without --ttl and goes to run_send in that form, so no time to live is made up
    // here.
    std::optional<std::chrono::seconds> send_ttl_;
    CLI::Option* unpid_option_ = nullptr;
    CLI::Option* limit_option_ = nullptr;
};

// Returns the process status itself, for use in a return of run_command_line. It serves errors
// from CLI11, an unusable --home and a missing command.
int usage_error(std::ostream& err, std::string_view message) {
    err << "qor: " << message << "\nRun qor --help for the commands.\n";
    return static_cast<int>(Exit::Usage);
}

}  // namespace

int run_command_line(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
    QorApp qor;
    try {
        qor.app().parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help is a parse "error" whose exit code is 0.
        if (error.get_exit_code() == 0) return qor.app().exit(error, out, err);
        // CLI11 has exit codes of its own for each kind of error. They are not passed on, so a
        // caller sees the one usage status that the footer promises.
        return usage_error(err, error.what());
    }

    // Starts out as if --home had not been given, so that fail can already report a home that
    // could not be set. The flag changes only once the option has taken effect.
    Context context{false, in, out, err};
    if (const std::optional<std::string> home = qor.home_option()) {
        // A --home that cannot be used counts as wrong usage, whereas a failure to put a good one
        // into effect is a failure of the run.
        if (const std::optional<std::string> problem = home_option_problem(*home)) return usage_error(err, *problem);
        // Has to happen before the action: some library calls, such as register_agent and
        // spool_take, are given no home and would otherwise not follow the option.
        if (const auto used = use_home_option(*home); !used)
            return static_cast<int>(fail(context, "cannot set QOR_HOME for --home: " + describe_error(used.error())));
        context.home_from_option = true;
    }

    const Action action = qor.chosen();
    // Looked at only after --home, so when the command is missing and the home is unusable too,
    // the message is about the home.
    if (!action) return usage_error(err, qor.missing_command());
    // Commands can let exceptions pass, as run_unregister does with what require_ours raises, and
    // still end with a message and a status. Output written before the exception is not taken
    // back.
    try {
        return static_cast<int>(action(context));
    } catch (const FatalError& error) {
        return static_cast<int>(fail(context, error.what()));
    } catch (const std::exception& error) {
        return static_cast<int>(fail(context, error.what()));
    }
}

}  // namespace qor::cli
