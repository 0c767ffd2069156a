/*
 * Seeds a database with a demo student, two ready-made exams and a terms text, and returns a JSON
 * summary of the result. The exam content is built in memory by demo_exams(); insert_exam()
 * spreads one exam over the exam, section, question and option tables, and seed_demo() drives both
 * inside one transaction. Each item is looked up before it is inserted, so a repeated run finds
 * the existing rows and goes on with their ids. Rows are linked through last_insert_id(), which
 * makes the order of the inserts significant.
 */
#include "demo.h"

#include <string>
#include <vector>

#include "admin.h"
#include "crypto.h"
#include "demo_image.h"
#include "scoring.h"

namespace ovira::server {

namespace {

using Json = nlohmann::ordered_json;

// One question as written in this file. The exams below fill it by position, so adding or moving a
// field means changing every initialiser; two neighbouring strings swapped by mistake would still
// compile.
struct DemoQuestion {
  std::string subject;
  std::string chapter;
  // Stored as it stands, and also picks the negative marks in insert_exam(): anything other than
  // "numerical" and "multiple_correct" gets the single-choice penalty.
  std::string type;  // single_correct, multiple_correct, numerical
  // HTML, with TeX between double dollar signs.
  std::string text;
  // Empty for numerical questions, which then get no option rows. Labels come from the position,
  // so reordering the options means updating the correct labels too.
  std::vector<std::string> options;  // labelled A, B, C, D in order
  std::string correct;               // labels of the correct options, e.g. "AC"
  // Set only for numerical questions; without a value the answer column is stored as NULL.
  std::optional<double> numerical;
  double tolerance = 0.0;
  std::string explanation;
  // Bare TeX without dollar signs, as insert_exam() adds them. Empty means no formula and is
  // stored as NULL.
  std::string formula;
  // Questions with the same non-empty key belong to one passage; empty is stored as NULL. The key
  // does not carry the passage, so each question repeats it in its own text.
  std::string group;  // shared passage
};

// One exam with its settings, again filled by position. The two flags sit side by side, so
// swapping them compiles but would exchange showing the result with requiring the camera.
struct DemoExam {
  // The code is the key by which seed_demo() recognises an exam already in the database. Changing
  // it makes the next run insert a second exam. The preset "PRACTICE" also turns logout on
  // violation off.
  std::string code, name, preset, instructions;
  int duration_seconds;
  bool show_result, camera;
  int max_attempts;
  std::vector<DemoQuestion> questions;
};

const char* PENDULUM_PASSAGE =
    "<p><b>Passage.</b> A simple pendulum of length <i>L</i> = 1.0 m swings with a small amplitude "
    "at a place "
    "where <i>g</i> = 9.8 m s<sup>-2</sup>. For small swings its period is</p>"
    "<p>$$T = 2\\pi\\sqrt{\\frac{L}{g}}$$</p>";

// Builds both exams afresh on each call and touches no database. The order of the questions
// matters: it sets their display order and, by first appearance, the order of the sections.
std::vector<DemoExam> demo_exams() {
  // Embeds the picture as a data URI, so the question text needs no separate image file. It is a
  // std::string, which is what lets a plain literal be joined to it with + further down.
  std::string img = std::string("<p><img src=\"data:image/png;base64,") + DEMO_INCLINE_PNG_BASE64 +
                    "\" alt=\"Block on a 30 degree incline\" width=\"256\"></p>";
  // The positional values after the instructions are 15 * 60 = 900 seconds, result shown, no
  // camera, three attempts. The instructions repeat the time-independent rules in prose, so a
  // change to marks, attempts or result display must be made in both places.
  DemoExam practice{
      "DEMO-PRACTICE",
      "Practice Test: Getting Started",
      "PRACTICE",
      "<h3>About this practice test</h3><ul>"
      "<li>Five short questions to get used to the exam screen. It does not count towards any "
      "result.</li>"
      "<li>Single-correct questions: +4 for the right option, -1 for a wrong one.</li>"
      "<li>Multiple-correct questions: +4 when you pick exactly the right options, +1 for each "
      "right option "
      "when you pick only right ones, -2 when any picked option is wrong.</li>"
      "<li>Numerical questions: type the number; there is no negative mark.</li>"
      "<li>You see your score right after you submit, and you may take this test up to three "
      "times.</li></ul>",
      15 * 60,
      true,
      false,
      3,
      {{"Physics",
        "Units and Measurement",
        "single_correct",
        "<p>Which SI unit is used to measure force?</p>",
        {"joule", "newton", "watt", "pascal"},
        "B",
        std::nullopt,
        0.0,
        "The newton (N) is the SI unit of force: 1 N = 1 kg m s<sup>-2</sup>.",
        "",
        ""},
       {"Mathematics",
        "Number Systems",
        "multiple_correct",
        "<p>Which of these numbers are prime?</p>",
        {"2", "9", "11", "15"},
        "AC",
        std::nullopt,
        0.0,
        "9 = 3 x 3 and 15 = 3 x 5 are composite.",
        "",
        ""},
       {"Mathematics",
        "Arithmetic",
        "numerical",
        "<p>What is 12 &times; 12?</p>",
        {},
        "",
        144.0,
        0.0,
        "12 x 12 = 144.",
        "",
        ""},
       {"Mathematics",
        "Differentiation",
        "single_correct",
        "<p>$$\\frac{d}{dx}\\left(x^{3}\\right)$$ equals</p>",
        {"$$x^{2}$$", "$$3x^{2}$$", "$$3x$$", "$$\\frac{x^{4}}{4}$$"},
        "B",
        std::nullopt,
        0.0,
        "By the power rule, d/dx x^n = n x^(n-1).",
        "",
        ""},
       {"Chemistry",
        "States of Matter",
        "single_correct",
        "<p>At sea level (1 atm), pure water boils at</p>",
        {"90 &deg;C", "100 &deg;C", "110 &deg;C", "120 &deg;C"},
        "B",
        std::nullopt,
        0.0,
        "The normal boiling point of water is 100 &deg;C.",
        "",
        ""}}};

  // Here the values are 60 * 60 = 3600 seconds, result not shown after submission, camera required
  // and a single attempt. The preset is not "PRACTICE", so insert_exam() also turns logout on
  // violation on.
  DemoExam mock{
      "DEMO-MOCK-1",
      "JEE Main Mock Test 1 (Physics, Chemistry, Mathematics)",
      "HIGH_SECURITY",
      "<h3>General instructions</h3><ol>"
      "<li>The paper has three sections: Physics, Chemistry and Mathematics, five questions "
      "each.</li>"
      "<li>The test lasts 60 minutes. The timer at the top shows the time left; when it reaches "
      "zero your "
      "answers are submitted automatically.</li>"
      "<li>Single-correct questions: +4 for the correct option, -1 for a wrong option, 0 if not "
      "answered.</li>"
      "<li>Multiple-correct questions: +4 when exactly the correct options are chosen, +1 for each "
      "correct "
      "option when only correct options are chosen, -2 when any wrong option is chosen, 0 if not "
      "answered.</li>"
      "<li>Numerical questions: enter the value; +4 when it is correct, no negative marks.</li>"
      "<li>Use <b>Save &amp; Next</b> to save an answer, <b>Mark for Review</b> to come back to a "
      "question later. "
      "The question palette shows the state of every question.</li>"
      "<li>Keep your face in view of the camera and stay in full screen. Do not use a phone, notes "
      "or another "
      "person's help. Unusual events are recorded for a human reviewer; they are not a "
      "verdict.</li>"
      "<li>Rough work may be done on blank paper, which you must show to the camera at the end if "
      "asked.</li></ol>",
      60 * 60,
      false,
      true,
      1,
      {{"Physics",
        "Laws of Motion",
        "single_correct",
        "<p>A block of mass 2 kg slides down a smooth incline of angle 30&deg; (see the figure). "
        "What is the "
        "magnitude of its acceleration along the incline? Take g = 10 m s<sup>-2</sup>.</p>" +
            img,
        {"5 m s<sup>-2</sup>", "10 m s<sup>-2</sup>", "8.66 m s<sup>-2</sup>",
         "2.5 m s<sup>-2</sup>"},
        "A",
        std::nullopt,
        0.0,
        "Along a smooth incline a = g sin 30&deg; = 10 x 0.5 = 5 m s<sup>-2</sup>.",
        "a = g\\sin\\theta",
        ""},
       {"Physics",
        "Kinematics",
        "single_correct",
        "<p>A ball is thrown vertically upwards with a speed of 20 m s<sup>-1</sup>. Neglecting "
        "air resistance "
        "and taking $$g = 10\\ \\text{m s}^{-2}$$, the maximum height it reaches is</p>",
        {"10 m", "20 m", "30 m", "40 m"},
        "B",
        std::nullopt,
        0.0,
        "h = u^2 / 2g = 400 / 20 = 20 m.",
        "h = \\frac{u^{2}}{2g}",
        ""},
       {"Physics",
        "Work, Energy and Power",
        "multiple_correct",
        "<p>Two bodies collide perfectly elastically with no external force acting. Which of the "
        "following are "
        "conserved in the collision?</p>",
        {"Total linear momentum", "Total kinetic energy", "The velocity of each body",
         "The kinetic energy of each body"},
        "AB",
        std::nullopt,
        0.0,
        "Momentum is conserved in every collision without external force; kinetic energy too when "
        "it is elastic.",
        "",
        ""},
       {"Physics",
        "Current Electricity",
        "numerical",
        "<p>Resistors of 6 &Omega; and 3 &Omega; are connected in parallel. What is their "
        "equivalent resistance, "
        "in ohms?</p>",
        {},
        "",
        2.0,
        0.01,
        "1/R = 1/6 + 1/3 = 1/2, so R = 2 &Omega;.",
        "\\frac{1}{R} = \\frac{1}{R_1} + \\frac{1}{R_2}",
        ""},
       {"Physics",
        "Oscillations",
        "numerical",
        std::string(PENDULUM_PASSAGE) +
            "<p>What is the period of this pendulum in seconds? Give your answer to two "
            "decimal places.</p>",
        {},
        "",
        2.01,
        0.02,
        "T = 2 x 3.1416 x sqrt(1/9.8) = 2.007 s.",
        "",
        "pendulum-passage"},
       {"Physics",
        "Oscillations",
        "single_correct",
        std::string(PENDULUM_PASSAGE) +
            "<p>If the length of the pendulum is made four times as large, its period</p>",
        {"doubles", "becomes four times as large", "halves", "does not change"},
        "A",
        std::nullopt,
        0.0,
        "T grows with the square root of L; sqrt(4) = 2.",
        "",
        "pendulum-passage"},
       {"Chemistry",
        "Some Basic Concepts of Chemistry",
        "single_correct",
        "<p>How many moles of carbon dioxide are there in 22 g of CO<sub>2</sub>? (Molar mass 44 g "
        "mol<sup>-1</sup>)</p>",
        {"0.25", "0.5", "1.0", "2.0"},
        "B",
        std::nullopt,
        0.0,
        "n = 22 / 44 = 0.5 mol.",
        "",
        ""},
       {"Chemistry",
        "Equilibrium",
        "multiple_correct",
        "<p>Which of the following are strong acids in water?</p>",
        {"HCl", "HNO<sub>3</sub>", "CH<sub>3</sub>COOH", "HClO<sub>4</sub>"},
        "ABD",
        std::nullopt,
        0.0,
        "Acetic acid is a weak acid; the others ionise completely.",
        "",
        ""},
       {"Chemistry",
        "Equilibrium",
        "numerical",
        "<p>What is the pH of a 0.001 M solution of HCl at 25 &deg;C?</p>",
        {},
        "",
        3.0,
        0.01,
        "[H<sup>+</sup>] = 10<sup>-3</sup> M, so pH = 3.",
        "\\mathrm{pH} = -\\log_{10}[\\mathrm{H^{+}}]",
        ""},
       {"Chemistry",
        "Chemical Bonding",
        "single_correct",
        "<p>The hybridisation of carbon in methane (CH<sub>4</sub>) is</p>",
        {"sp", "sp<sup>2</sup>", "sp<sup>3</sup>", "dsp<sup>2</sup>"},
        "C",
        std::nullopt,
        0.0,
        "Four sigma bonds in a tetrahedron: sp<sup>3</sup>.",
        "",
        ""},
       {"Chemistry",
        "Redox Reactions",
        "single_correct",
        "<p>Which gas is given off when zinc granules react with dilute sulphuric acid?</p>",
        {"Oxygen", "Hydrogen", "Sulphur dioxide", "Hydrogen sulphide"},
        "B",
        std::nullopt,
        0.0,
        "Zn + H<sub>2</sub>SO<sub>4</sub> &rarr; ZnSO<sub>4</sub> + H<sub>2</sub>.",
        "",
        ""},
       {"Mathematics",
        "Integral Calculus",
        "single_correct",
        "<p>$$\\int_{0}^{1} 2x\\,dx$$ equals</p>",
        {"0", "1/2", "1", "2"},
        "C",
        std::nullopt,
        0.0,
        "The integral is [x^2] from 0 to 1 = 1.",
        "\\int_{0}^{1} 2x\\,dx",
        ""},
       {"Mathematics",
        "Quadratic Equations",
        "multiple_correct",
        "<p>For $$f(x) = x^{2} - 4x + 3$$, which of the following statements are true?</p>",
        {"$$f(1) = 0$$", "$$f(3) = 0$$", "The least value of f is -1",
         "f is increasing for every real x"},
        "ABC",
        std::nullopt,
        0.0,
        "f(x) = (x-1)(x-3); the vertex is at x = 2 where f = -1.",
        "f(x) = x^{2} - 4x + 3",
        ""},
       {"Mathematics",
        "Permutations and Combinations",
        "numerical",
        "<p>In how many different ways can the letters of the word LEVEL be arranged?</p>",
        {},
        "",
        30.0,
        0.0,
        "5! / (2! 2!) = 30.",
        "\\frac{5!}{2!\\,2!}",
        ""},
       {"Mathematics",
        "Trigonometry",
        "single_correct",
        "<p>If $$\\sin\\theta = \\frac{3}{5}$$ and &theta; is acute, then $$\\tan\\theta$$ is</p>",
        {"3/4", "4/3", "4/5", "5/3"},
        "A",
        std::nullopt,
        0.0,
        "cos &theta; = 4/5, so tan &theta; = 3/4.",
        "",
        ""},
       {"Mathematics",
        "Sequences and Series",
        "numerical",
        "<p>What is the sum of the first 20 natural numbers?</p>",
        {},
        "",
        210.0,
        0.0,
        "n(n+1)/2 = 20 x 21 / 2 = 210.",
        "S_n = \\frac{n(n+1)}{2}",
        ""}}};
  return {practice, mock};
}

// Writes one exam and everything below it, parents before children, and returns the new exam's id.
// It does not look for an existing exam and opens no transaction: the caller checks the code first
// and wraps the call, since a failure half-way would otherwise leave a partial exam.
std::int64_t insert_exam(Db& db, const DemoExam& e) {
  // The question count comes from the list itself, so it follows any edit there. The camera flag
  // fills both the camera and the proctoring column, so the practice test gets 0 in both and the
  // mock 1.
  db.run(
      "INSERT INTO exams (uuid, name, code, duration_seconds, question_count, negative_marking, "
      "marking_scheme, "
      "shuffle_questions, shuffle_options, primary_camera_required, proctoring_required, "
      "proctoring_preset, "
      "logout_on_violation, grade, stream) VALUES (?, ?, ?, ?, ?, 1, ?, 1, 1, ?, ?, ?, ?, '12', "
      "'PCM')",
      {new_uuid(), e.name, e.code, std::int64_t{e.duration_seconds},
       static_cast<std::int64_t>(e.questions.size()), default_marking_scheme().dump(),
       std::int64_t{e.camera ? 1 : 0}, std::int64_t{e.camera ? 1 : 0}, e.preset,
       std::int64_t{e.preset == "PRACTICE" ? 0 : 1}});
  // Read at once, because the next insert may replace the last id. The later rows of this exam
  // refer to this value.
  std::int64_t exam_id = db.last_insert_id();
  db.run("INSERT INTO exam_details (exam_id, instructions) VALUES (?, ?)",
         {exam_id, e.instructions});
  db.run(
      "INSERT INTO exam_options (exam_id, show_result_after_submit, max_attempts) VALUES (?, ?, ?)",
      {exam_id, std::int64_t{e.show_result ? 1 : 0}, std::int64_t{e.max_attempts}});
  // Distinct subjects in order of first appearance. The practice test gives Physics, Mathematics,
  // Chemistry; a sorted set would put Chemistry first and change the section order.
  std::vector<std::string> subjects;
  for (const auto& q : e.questions)
    if (std::find(subjects.begin(), subjects.end(), q.subject) == subjects.end())
      subjects.push_back(q.subject);
  std::map<std::string, std::int64_t> section_ids;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::int64_t count = 0;
    // Counts this subject's questions by a full pass, which is cheap for lists this short. For the
    // practice test the three sections get 1, 3 and 1.
    for (const auto& q : e.questions) count += q.subject == subjects[i] ? 1 : 0;
    db.run(
        "INSERT INTO exam_sections (exam_id, subject, question_count, display_order) VALUES (?, ?, "
        "?, ?)",
        {exam_id, subjects[i], count, static_cast<std::int64_t>(i)});
    // Remembered by subject so that the question loop can link each question to its section. Every
    // question's subject is in the map, because the subjects were collected from the same list.
    section_ids[subjects[i]] = db.last_insert_id();
  }
  // Runs through the whole exam and does not restart per section: the practice test's Chemistry
  // question gets 4, though it is the only one in its section. The same number goes into the
  // question row and its link to the exam.
  std::int64_t order = 0;
  for (const auto& q : e.questions) {
    bool numerical = q.type == "numerical";
    // Every question is worth 4 marks. The penalty is 0 for numerical, 2 for multiple-correct and
    // 1 for the rest, stored as positive amounts; these must agree with the rules told to the
    // student in the instructions.
    db.run(
        "INSERT INTO questions (uuid, subject, chapter, question_text, question_type, difficulty, "
        "marks, "
        "negative_marks, explanation, formula, numerical_answer, numerical_tolerance, "
        "display_order) "
        "VALUES (?, ?, ?, ?, ?, 'medium', 4.0, ?, ?, ?, ?, ?, ?)",
        {new_uuid(), q.subject, q.chapter, q.text, q.type,
         numerical ? 0.0 : (q.type == "multiple_correct" ? 2.0 : 1.0), q.explanation,
         // The client puts one dollar sign either side of a formula field, so a
         // field written "$...$" becomes a drawn "$$...$$" formula; a bare one
         // would be shown as TeX source.
         q.formula.empty() ? DbValue(nullptr) : DbValue("$" + q.formula + "$"),
         q.numerical ? DbValue(*q.numerical) : DbValue(nullptr), q.tolerance, order});
    // Taken before the option rows are inserted, as those change the last id.
    std::int64_t qid = db.last_insert_id();
    for (std::size_t i = 0; i < q.options.size(); ++i) {
      // Position 0 becomes "A", 1 "B" and so on, which holds for up to 26 options. With correct =
      // "AC", the labels A and C are found and stored as 1, while B and D give 0.
      std::string label(1, static_cast<char>('A' + i));
      db.run(
          "INSERT INTO question_options (question_id, label, option_text, is_correct, "
          "display_order) VALUES (?, ?, ?, ?, ?)",
          {qid, label, q.options[i],
           std::int64_t{q.correct.find(label) != std::string::npos ? 1 : 0},
           static_cast<std::int64_t>(i)});
    }
    // The explanation is stored a second time here as the solution, so both columns start out with
    // the same text.
    db.run("INSERT INTO question_details (question_id, solution, group_id) VALUES (?, ?, ?)",
           {qid, q.explanation, q.group.empty() ? DbValue(nullptr) : DbValue(q.group)});
    db.run(
        "INSERT INTO exam_questions (exam_id, question_id, section_id, display_order) VALUES (?, "
        "?, ?, ?)",
        {exam_id, qid, section_ids[q.subject], order});
    ++order;
  }
  return exam_id;
}

}  // namespace

// Creates what is missing and reuses what is there. The steps depend on each other: the user id is
// needed for the candidate, and the candidate id for the exam assignments.
Json seed_demo(Db& db, const std::optional<std::string>& password) {
  // Opened before the first lookup, so the checks and the inserts that rest on them belong to one
  // transaction.
  Transaction tx(db);
  Json out = Json::object();
  out["username"] = "demo";
  std::optional<std::string> shown;
  auto existing = db.scalar_int("SELECT id FROM users WHERE username = 'demo'");
  std::int64_t user_id = 0;
  // Runs for a new student, or whenever a password is given, even if the student exists. An
  // existing student without a given password skips it, so a password already in use is not
  // replaced by a generated one.
  if (!existing || password) {
    std::string pw = password ? *password : generate_password();
    user_id = upsert_user(db, "demo", pw, "student");
    // A password the operator chose is not echoed back; a generated one is
    // shown once, since nothing else can tell it.
    if (!password) shown = pw;
  } else {
    user_id = *existing;
  }
  // Checked apart from the user, so a demo user that has lost its candidate row gets a new one.
  auto candidate = db.scalar_int("SELECT id FROM candidates WHERE user_id = ?", {user_id});
  if (!candidate) {
    db.run(
        "INSERT INTO candidates (user_id, roll_number, full_name, email, grade, stream, batch, "
        "timezone) "
        "VALUES (?, 'DEMO-0001', 'Demo Student', 'demo.student@example.com', '12', 'PCM', 'Demo "
        "batch', "
        "'Asia/Kolkata')",
        {user_id});
    candidate = db.last_insert_id();
  }
  Json exams = Json::array();
  for (const auto& e : demo_exams()) {
    // An exam is recognised by its code alone. One that exists is kept as it is, so edits to the
    // content above do not reach a database that was seeded before.
    auto id = db.scalar_int("SELECT id FROM exams WHERE code = ?", {e.code});
    std::int64_t exam_id = id ? *id : insert_exam(db, e);
    // Done for existing exams too, so a newly created candidate is also assigned to them. OR
    // IGNORE skips a row that would break a uniqueness constraint instead of failing the whole
    // run.
    db.run("INSERT OR IGNORE INTO exam_assignments (exam_id, candidate_id) VALUES (?, ?)",
           {exam_id, *candidate});
    exams.push_back({{"id", exam_id}, {"code", e.code}, {"name", e.name}});
  }
  // Tests whether a row exists, not its value. Terms already stored, perhaps with other wording,
  // are left alone. The column name is quoted because KEY is an SQL keyword.
  if (!db.scalar_int("SELECT 1 FROM application_settings WHERE \"key\" = 'terms'")) {
    Json terms = {
        {"revision_id", 1},
        {"title", "Terms & Conditions"},
        {"body_html",
         "<h3>Online examination: Terms &amp; Conditions</h3>"
         "<p>By signing below you agree that:</p><ol>"
         "<li>You will take every exam yourself, alone, without notes, phones or other help unless "
         "the "
         "exam's instructions allow it.</li>"
         "<li>During an exam this computer's camera, microphone and screen may be monitored. Short "
         "clips, "
         "snapshots and audio snippets may be kept when an unusual event happens and uploaded "
         "after the "
         "exam for review by a person.</li>"
         "<li>Automatic events are signals for a human reviewer, never proof of cheating. A "
         "reviewer "
         "decides the outcome.</li>"
         "<li>Your answers are saved on this computer and sent to the exam server; do not close "
         "Ovira "
         "until it says your answers have reached the server.</li>"
         "<li>Recorded data is kept only as long as your exam organiser's policy says and is then "
         "deleted.</li></ol>"}};
    db.run(
        "INSERT INTO application_settings (\"key\", value_json, description) VALUES ('terms', ?, "
        "?)",
        {terms.dump(), "Terms & Conditions shown once per account"});
  }
  // The summary is completed only after this, so a generated password is not returned if the
  // commit throws.
  tx.commit();
  // Null unless a password was generated in this run. That case carries no note; the other two, a
  // given password and an unchanged one, each explain the null.
  out["password"] = shown ? Json(*shown) : Json(nullptr);
  if (password)
    out["note"] = "password as given by --demo-password or OVIRA_DEMO_PASSWORD";
  else if (!shown)
    out["note"] = "password unchanged; pass --demo-password (or OVIRA_DEMO_PASSWORD) to set it";
  out["candidate_id"] = *candidate;
  out["exams"] = exams;
  return out;
}

}  // namespace ovira::server
