// The JSON documents the commands print for programs.
#include "captured_output.hpp"
#include "report_fixtures.hpp"
#include "report/json.hpp"

#include <gtest/gtest.h>

namespace brindle::cli {
namespace {

using nlohmann::json;

// nlohmann's json compares objects without regard to the order of their keys but arrays element by
// element, so the digest's order is not checked here while that of the rows left behind is. Tables
// with 0 rows stay in both documents, unlike in the texts for people.
TEST(Json, DigestAndLeftBehindRows) {
  EXPECT_EQ(to_json(test::everything()), json::parse(R"j({"User": 1, "Network": 2, "Channel": 3,
      "ReadReceipt": 1, "DeliveryReceipt": 0, "WebPushSubscription": 2,
      "WebPushSubscription (no network)": 1})j"));
  // A digest without tables must be an empty object; a json value that is merely
  // default-constructed would be null and fail this.
  EXPECT_EQ(to_json(Digest{}), json::object());
  EXPECT_EQ(to_json(test::forward_inventory().left_behind),
            json::parse(R"j([{"table": "\"Message\"", "rows": 200},
      {"table": "\"MessageTarget\"", "rows": 0}, {"table": "public.\"Extra\"", "rows": 3}])j"));
}

// Three outcomes show which keys depend on what the result holds: a failure after part of a move,
// a finished reverse move, and a user for whom nothing was read.
TEST(Json, MoveResultsScrubTheirErrorTexts) {
  test::CapturedOutput captured;
  // The secret has to be registered before the conversions, since to_json is handed this output
  // and masks the error text with what it knows.
  captured.output().add_secrets({"hunter2"});

  // Starting from a finished move keeps its inventory, so the failed document still carries rows
  // and left_behind beside the error.
  MoveResult failed = test::moved(test::forward_inventory());
  failed.code = ExitCode::database;
  failed.state = MoveState::left_in_target;
  failed.transaction = false;
  failed.verified = false;
  failed.error = "target: password hunter2 refused";
  // This digest feeds two places: target_keeps lists both tables with their counts, and state_text
  // says that the user is kept "with 0 networks", because a network count of zero is still worded.
  failed.left_in_target =
      test::digest({{migrate::tables::user.label, 1}, {migrate::tables::network.label, 0}});
  // The numbers are the source's rows and then the target's: 3 and 2 become source_rows 3 and
  // target_rows 2.
  failed.mismatches = {{migrate::tables::channel.label, 3, 2}};
  EXPECT_EQ(to_json(failed, captured.output()), json::parse(R"j({
      "username": "alice", "operation": "migrate", "ok": false, "exit_code": 1, "elapsed_seconds": 0.0,
      "error": "target: password **** refused", "state": "left_in_target",
      "state_text": "nothing was rolled back (--no-transaction): the target keeps user \"alice\" with 0 networks; the source is unchanged and still holds the user",
      "transaction": false, "verified": false,
      "rows": {"User": 1, "Network": 2, "Channel": 3, "ReadReceipt": 1, "DeliveryReceipt": 0,
               "WebPushSubscription": 2, "WebPushSubscription (no network)": 1},
      "left_behind": [{"table": "\"Message\"", "rows": 200}, {"table": "\"MessageTarget\"", "rows": 0},
                      {"table": "public.\"Extra\"", "rows": 3}],
      "mismatches": [{"table": "Channel", "source_rows": 3, "target_rows": 2}],
      "target_keeps": {"User": 1, "Network": 0}})j"));

  // The inventory's kept index is 1, counted from zero, and the document's position is 2, counted
  // from one. The rows deleted with the user are everything less what moves: Channel 3 - 1 = 2,
  // WebPushSubscription 2 - 1 = 1, and the subscription without a network 1 whole, as the moves do
  // not hold that table. User is not listed, though DeliveryReceipt is listed with 0. A success
  // has a null error and no state_text.
  EXPECT_EQ(to_json(test::moved(test::reverse_inventory()), captured.output()), json::parse(R"j({
      "username": "alice", "operation": "reverse-migrate", "ok": true, "exit_code": 0, "error": null, "elapsed_seconds": 0.0,
      "state": "moved", "transaction": true, "verified": true,
      "rows": {"User": 1, "Network": 1, "Channel": 1, "ReadReceipt": 0, "DeliveryReceipt": 0,
               "WebPushSubscription": 1},
      "left_behind": [],
      "kept_network": {"position": 2, "name": null, "addr": "irc.oftc.net", "enabled": false, "kept": true},
      "deleted_with_user": {
        "networks": [{"position": 1, "name": "libera", "addr": "irc.libera.chat"}],
        "rows": {"Network": 1, "Channel": 2, "ReadReceipt": 1, "DeliveryReceipt": 0,
                 "WebPushSubscription": 1, "WebPushSubscription (no network)": 1}}})j"));

  // With no inventory set, the keys rows and left_behind are missing rather than empty, so a
  // reader can tell "nothing was read" from "nothing was there". The operation, state, transaction
  // and verified values expected here are the defaults of a MoveResult.
  MoveResult unknown;
  unknown.username = "nobody";
  unknown.code = ExitCode::user_not_found;
  unknown.error = "source: user \"nobody\" not found";
  EXPECT_EQ(to_json(unknown, captured.output()), json::parse(R"j({
      "username": "nobody", "operation": "migrate", "ok": false, "exit_code": 3, "elapsed_seconds": 0.0,
      "error": "source: user \"nobody\" not found", "state": "unchanged", "state_text": "nothing was changed",
      "transaction": true, "verified": false})j"));
}

// A PlanReport is given the addresses of its inventory, check and prediction. The test reuses one
// check and one prediction for several reports, so each conversion has to happen before they are
// assigned anew.
TEST(Json, PlanDocuments) {
  test::CapturedOutput captured;
  captured.output().add_secrets({"hunter2"});
  const Inventory forward = test::forward_inventory();
  // Without a target the document has neither a target nor an outcome, and exit_code is 0 even
  // though would_refuse is true: the refusal is foretold for the move and does not make the plan
  // itself fail. It is true here because rows would be left behind, 200 and 3 of them.
  EXPECT_EQ(to_json(PlanReport{"alice", "dbname=src password=****", &forward}, captured.output()),
            json::parse(R"j({
      "command": "plan", "operation": "migrate", "source": "dbname=src password=****", "version": "0.1.0",
      "user": {"username": "alice", "admin": true, "enabled": true},
      "networks": [{"position": 1, "name": "libera", "addr": "irc.libera.chat", "enabled": true},
                   {"position": 2, "name": null, "addr": "irc.oftc.net", "enabled": false}],
      "moves": {"User": 1, "Network": 2, "Channel": 3, "ReadReceipt": 1, "DeliveryReceipt": 0,
                "WebPushSubscription": 2, "WebPushSubscription (no network)": 1},
      "left_behind": [{"table": "\"Message\"", "rows": 200}, {"table": "\"MessageTarget\"", "rows": 0},
                      {"table": "public.\"Extra\"", "rows": 3}],
      "would_refuse": true, "exit_code": 0})j"));

  // The reverse inventory has no rows left behind, so would_refuse turns false. The networks now
  // carry a kept flag, which the forward document above does not have at all.
  const Inventory reversed = test::reverse_inventory();
  const json reverse = to_json(PlanReport{"alice", "dbname=src", &reversed}, captured.output());
  EXPECT_EQ(reverse["operation"], "reverse-migrate");
  EXPECT_EQ(reverse["would_refuse"], false);
  EXPECT_EQ(reverse["networks"][1]["kept"], true);
  EXPECT_EQ(reverse["networks"][0]["kept"], false);
  // Just the networks that are not kept are listed, and with their original position, not one
  // renumbered after the kept network is taken out.
  EXPECT_EQ(reverse["deleted_with_user"]["networks"],
            json::parse(R"j([{"position": 1, "name": "libera", "addr": "irc.libera.chat"}])j"));

  // Given a target: what was found there, and the move's outcome as predicted.
  move::TargetCheck check;
  Prediction predicted;
  // From here most lists of the check get one entry, so that their keys and shapes are pinned; the
  // lists left unset must still appear, as empty arrays.
  check.source_version = "15.4";
  check.target_version = "16.1";
  check.lacking = {"\"Channel\".detach_on"};
  check.not_carried = {"\"Message\" (not in the target)"};
  // The three values come out as column, label and rows; for the collisions below they are index,
  // columns and rows.
  check.unknown_labels = {{"\"Network\".sasl_mechanism", "EXTERNAL", 1}};
  check.collisions = {{"\"DeviceCertificate_fingerprint_key\"", "\"DeviceCertificate\" (fingerprint)", 1}};
  check.refusals = {{move::Side::target, "no INSERT on \"Channel\""}};
  check.unkept_ids = {"\"Channel\".detached_internal_msgid of the source's row 3: ..."};
  // The reason contains the secret to show that the outcome's text is scrubbed as well.
  predicted = {MoveState::rolled_back, ExitCode::database,
               "the target lacks \"Channel\".detach_on (hunter2)"};
  const json checked =
      to_json(PlanReport{"alice", "dbname=src", &forward, &check, "dbname=dst", false, &predicted},
              captured.output());
  // With a prediction the exit code is the predicted one: ExitCode::database gives 1, where the
  // same inventory without a target gave 0.
  EXPECT_EQ(checked["exit_code"], 1);
  EXPECT_EQ(checked["would_succeed"], false);
  EXPECT_EQ(checked["outcome"], json::parse(R"j({"state": "rolled_back", "exit_code": 1,
      "reason": "the target lacks \"Channel\".detach_on (****)"})j"));
  // The user is in the source and not in the target by the check's defaults, and copy is null
  // because there is no copy in the target to compare.
  EXPECT_EQ(checked["target"], json::parse(R"j({"database": "dbname=dst", "source_version": "15.4",
      "target_version": "16.1", "user_in_source": true, "user_in_target": false, "copy": null,
      "lacking": ["\"Channel\".detach_on"], "not_carried": ["\"Message\" (not in the target)"], "filled_by_default": [], "required": [], "refused_values": [],
      "unknown_labels": [{"column": "\"Network\".sasl_mechanism", "label": "EXTERNAL", "rows": 1}],
      "collisions": [{"index": "\"DeviceCertificate_fingerprint_key\"",
                      "columns": "\"DeviceCertificate\" (fingerprint)", "rows": 1}], "sequences_behind": [],
      "unkept_message_ids": ["\"Channel\".detached_internal_msgid of the source's row 3: ..."],
      "refusals": [{"side": "target", "refusal": "no INSERT on \"Channel\""}]})j"));
  // A fresh value drops the findings of the previous case, which would otherwise stay in the
  // lists.
  check = move::TargetCheck{};
  check.in_target = true;
  // A table that differs makes copy an object, with equal false and the names of the differing
  // tables.
  check.differing = {"Channel"};
  predicted = {MoveState::in_both_differing, ExitCode::refused, ""};
  EXPECT_EQ(to_json(PlanReport{"alice", "dbname=src", &forward, &check, "dbname=dst", false, &predicted},
                    captured.output())["target"]["copy"],
            json::parse(R"j({"equal": false, "differing": ["Channel"]})j"));
  // The user is gone from the source and present in the target, which is what a finished move
  // looks like when planned again; the prediction is therefore a success with nothing left to do.
  check = move::TargetCheck{};
  check.in_source = false;
  check.in_target = true;
  predicted = {MoveState::already_moved, ExitCode::ok, ""};
  // There is no inventory to read the direction from, so the flag after the target's name supplies
  // it: true gives "reverse-migrate". The user is then null instead of an object.
  const json moved = to_json(
      PlanReport{"alice", "dbname=src", nullptr, &check, "dbname=dst", true, &predicted}, captured.output());
  EXPECT_EQ(moved["user"], nullptr);
  EXPECT_EQ(moved["operation"], "reverse-migrate");
  // An empty reason is written as null, so a program need not treat an empty text as a special
  // case.
  EXPECT_EQ(moved["outcome"], json::parse(R"j({"state": "already_moved", "exit_code": 0, "reason": null})j"));

  EXPECT_EQ(
      to_json(PlanFailure{ExitCode::database, "cannot connect (password hunter2)"}, captured.output()),
      json::parse(R"j({"command": "plan", "exit_code": 1, "error": "cannot connect (password ****)"})j"));
}

// The removal and batch documents share the keys for version, exit code and elapsed seconds; times
// are given in milliseconds and written as fractions of a second.
TEST(Json, RemovalAndBatchDocuments) {
  test::CapturedOutput captured;
  captured.output().add_secrets({"hunter2"});
  const Inventory inv = test::forward_inventory();
  // Neither the dry run flag nor the time is given, so they appear as false and 0.0. The rows
  // beyond the digest's tables are called other_rows here, not left_behind, because a removal
  // deletes them too.
  EXPECT_EQ(to_json(RemoveReport{
                "alice", "dbname=soju",
                test::digest({{migrate::tables::user.label, 1}, {migrate::tables::network.label, 2}}),
                inv.left_behind}),
            json::parse(R"j({"command": "remove-user", "username": "alice", "ok": true, "exit_code": 0,
      "database": "dbname=soju", "dry_run": false, "rows": {"User": 1, "Network": 2},
      "other_rows": [{"table": "\"Message\"", "rows": 200}, {"table": "\"MessageTarget\"", "rows": 0},
                     {"table": "public.\"Extra\"", "rows": 3}],
      "elapsed_seconds": 0.0, "version": "0.1.0"})j"));
  // 75 ms must come out as 0.075, which a conversion to whole seconds would turn into 0.
  EXPECT_EQ(to_json(RemoveFailure{"alice", ExitCode::user_not_found, "user \"alice\" hunter2",
                                  std::chrono::milliseconds(75)},
                    captured.output()),
            json::parse(R"j({"command": "remove-user", "username": "alice", "ok": false, "exit_code": 3,
      "error": "user \"alice\" ****", "elapsed_seconds": 0.075, "version": "0.1.0"})j"));

  // The password is part of the connection string here, and the batch document must show it
  // masked. The expected text also has password before dbname, the other way round from the input,
  // so the description is not an echo of the string given.
  const Database source = make_database("source", "dbname=a password=hunter2");
  const Database target = make_database("target", "dbname=b");
  MoveResult failed;
  failed.username = "bob";
  failed.code = ExitCode::user_not_found;
  failed.error = "source: user \"bob\" not found";
  failed.elapsed = std::chrono::milliseconds(1250);
  // One slot for each user, in the order the document lists them; bob's failure has no inventory,
  // which the batch must be able to carry beside a full result.
  const std::vector<std::optional<MoveResult>> results = {test::moved(inv), failed};
  // The 1 is the number of failed users, handed over by the caller; the names in failed_users come
  // from the results.
  const json batch = to_json(BatchReport{"migrate", source, target, results, 1, ExitCode::batch_failed,
                                         std::chrono::milliseconds(2500)},
                             captured.output());
  EXPECT_EQ(batch["version"], "0.1.0");
  EXPECT_EQ(batch["elapsed_seconds"], 2.5);
  EXPECT_EQ(batch["results"][1]["elapsed_seconds"], 1.25);
  EXPECT_EQ(batch["command"], "migrate");
  EXPECT_EQ(batch["source"], "password=**** dbname=a");
  EXPECT_EQ(batch["target"], "dbname=b");
  // The batch has an exit code of its own, 6, and does not take over the 3 of the user who failed.
  EXPECT_EQ(batch["exit_code"], 6);
  EXPECT_EQ(batch["summary"],
            json::parse(R"j({"users": 2, "succeeded": 1, "failed": 1, "failed_users": ["bob"]})j"));
  ASSERT_EQ(batch["results"].size(), 2u);
  // An entry must equal the document of a single move, so a program can read both with the same
  // code.
  EXPECT_EQ(batch["results"][0], to_json(*results[0], captured.output()));
  EXPECT_EQ(batch["results"][1], to_json(*results[1], captured.output()));
}

}  // namespace
}  // namespace brindle::cli
