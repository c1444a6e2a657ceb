// librsvg's log as the drawing program reads it: each primitive's line judged whole, however long
// its id or whatever it holds, with bounded memory, and the form in which the line reaches the
// program.
#include "export/figure_renderer_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace palisor::exports {
namespace {

RendererLogReading read_whole(const std::string& log) {
  RendererLogReading reading;
  reading.read(log);
  reading.end();
  return reading;
}

LoggedPrimitive primitive(std::string element, std::string id, std::string error, bool id_cut = false) {
  return LoggedPrimitive{std::move(element), std::move(id), id_cut, std::move(error), false};
}

// What librsvg 2.54.7 writes of a primitive, as its log writes it, and what the export makes of it.
TEST(RendererLogTest, EachPrimitiveLineIsJudgedByLibrsvgsErrorText) {
  struct Case {
    const char* what;
    std::string log;
    std::optional<LoggedPrimitive> refused;
    std::vector<LoggedPrimitive> drawn;
  };
  const std::string in_error = std::string(kPrimitiveInError);
  const std::vector<Case> cases = {
      {"an `in` naming no result", "(filter primitive feOffset returned an error: invalid value of the `in` attribute)\n",
       std::nullopt, {primitive("feOffset", "", "invalid value of the `in` attribute")}},
      {"a lighting primitive without a light, named by its id",
       "(filter primitive feDiffuseLighting id=light returned an error: invalid light source count)\n", std::nullopt,
       {primitive("feDiffuseLighting", "light", "invalid light source count")}},
      {"no id is None", "(filter primitive feComponentTransfer id=None returned an error: child node was in error)\n",
       std::nullopt, {primitive("feComponentTransfer", "", "child node was in error")}},
      {"a primitive left out", "(ignoring filter primitive feGaussianBlur id=b because it is in error)\n", std::nullopt,
       {primitive("feGaussianBlur", "b", in_error)}},
      {"lit less than two pixels",
       "(filter primitive feSpecularLighting returned an error: lighting filter input surface is too small (less than "
       "2×2 pixels))\n",
       std::nullopt, {primitive("feSpecularLighting", "", "lighting filter input surface is too small (less than 2×2 pixels)")}},
      {"a surface of the drawing's size",
       "(filter primitive feImage returned an error: Rendering error: rendering error: InvalidSize)\n",
       primitive("feImage", "", "Rendering error: rendering error: InvalidSize"), {}},
      {"cairo's memory", "(filter primitive feBlend returned an error: Cairo error: No Memory)\n",
       primitive("feBlend", "", "Cairo error: No Memory"), {}},
      {"a text librsvg 2.54.7 does not write", "(filter primitive feFlood returned an error: a new reason)\n",
       primitive("feFlood", "", "a new reason"), {}},
      {"an element librsvg does not draw",
       "(filter primitive feDropShadow returned an error: invalid value of the `in` attribute)\n",
       primitive("feDropShadow", "", "invalid value of the `in` attribute"), {}},
      {"a line begun and ended otherwise", "(filter primitive feFlood did something else)\n",
       primitive("feFlood", "", std::string(kUnreadPrimitiveLine)), {}},
      {"a line named by its id that never ends as librsvg ends it",
       "(filter primitive feMerge id=m returned an error: a new reason)\nmore of the log\n",
       primitive("feMerge", "m returned an error: a new reason)\nmore of the log\n", std::string(kUnreadPrimitiveLine)),
       {}},
      {"a line named by its id cut short by the log's end, its id gaining no line feed",
       "(filter primitive feFlood id=f returned an error: child node",
       primitive("feFlood", "f returned an error: child node", std::string(kUnreadPrimitiveLine)), {}},
      {"the other lines say nothing",
       "(rendered filter primitive feFlood in\n    0.0001 seconds)\nsetting node feOffset id=None in error: x\n"
       "element rect id=r will not be filtered since \"f\" is not a filter\n",
       std::nullopt, {}},
      {"each line is judged: the first refused, every one drawn",
       "(filter primitive feOffset returned an error: invalid value of the `in` attribute)\n"
       "(filter primitive feTile returned an error: Cairo error: Invalid Size)\n"
       "(filter primitive feImage returned an error: Rendering error: out of memory: a surface)\n"
       "(ignoring filter primitive feMorphology id=None because it is in error)\n",
       primitive("feTile", "", "Cairo error: Invalid Size"),
       {primitive("feOffset", "", "invalid value of the `in` attribute"), primitive("feMorphology", "", in_error)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RendererLogReading reading = read_whole(c.log);
    EXPECT_EQ(reading.refused(), c.refused);
    EXPECT_EQ(reading.drawn(), c.drawn);
    EXPECT_FALSE(reading.image_not_loaded());
  }
  EXPECT_TRUE(read_whole("could not load image \"data:image/png;base64,AAAA\": too large\n").image_not_loaded());
  EXPECT_FALSE(read_whole("a line: could not load image \"data:x\"\n").image_not_loaded());
}

// An id is kept by its head however long it is, and read whole whatever it holds: a line feed,
// librsvg's own words, the beginning of another line. No id hides a line after it.
TEST(RendererLogTest, AnIdOfAnyLengthOrTextIsReadWholeAndHidesNoLine) {
  const std::string size_failure = "(filter primitive feImage returned an error: Rendering error: rendering error: InvalidSize)\n";
  const auto unlit = [](const std::string& id) {
    return "(filter primitive feDiffuseLighting id=" + id + " returned an error: invalid light source count)\n";
  };
  // 2 KiB of an id, before and after a failure of the drawing's size.
  const std::string long_id(2048, 'i');
  for (const std::string& log : {unlit(long_id) + size_failure, size_failure + unlit(long_id)}) {
    const RendererLogReading reading = read_whole(log);
    EXPECT_EQ(reading.refused(), primitive("feImage", "", "Rendering error: rendering error: InvalidSize"));
    EXPECT_EQ(reading.drawn(), std::vector{primitive("feDiffuseLighting", long_id.substr(0, kLoggedIdKept),
                                                     "invalid light source count", true)});
  }
  // A head cut inside a character keeps no part of it.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "é";
  EXPECT_EQ(read_whole(unlit("x" + accented)).drawn().at(0).id, "x" + accented.substr(0, kLoggedIdKept - 2));

  // Line feeds and librsvg's words inside the id are the id's.
  const std::string odd_id = "a\nb returned an error: c)\n(rendered filter primitive d\n";
  EXPECT_EQ(read_whole(unlit(odd_id)).drawn(),
            std::vector{primitive("feDiffuseLighting", odd_id, "invalid light source count")});
  EXPECT_FALSE(read_whole(unlit(odd_id)).refused());

  // An id that begins a primitive's line of its own hides none of the lines after it: the failure
  // after it is seen; alone, the line it began and never ended is refused.
  const std::string begun = "element rect id=x\n(filter primitive feFlood id=y\n";
  EXPECT_EQ(read_whole(begun + size_failure).refused(),
            primitive("feImage", "", "Rendering error: rendering error: InvalidSize"));
  EXPECT_EQ(read_whole(begun).refused(), primitive("feFlood", "y\n", std::string(kUnreadPrimitiveLine)));
  // An id that writes a whole failing line is refused as that line: it can only refuse its figure.
  EXPECT_TRUE(read_whole(unlit("x)\n" + size_failure.substr(0, size_failure.size() - 1))).refused().has_value());
}

// The reading is the same whatever pieces the log comes in.
TEST(RendererLogTest, ReadsTheSameWhateverPiecesTheLogComesIn) {
  const std::string log =
      "setting node feOffset id=None in error: x\n"
      "(filter primitive feDiffuseLighting id=a\nb returned an error: invalid light source count)\n"
      "(filter primitive feOffset returned an error: invalid value of the `in` attribute)\n"
      "(ignoring filter primitive feTurbulence id=t because it is in error)\n"
      "(filter primitive feImage returned an error: Rendering error: rendering error: InvalidSize)\n"
      "could not load image \"data:image/png;base64,\": x\n"
      "(filter primitive feFlood id=f returned an error: child node";  // cut short by the log's end
  const RendererLogReading whole = read_whole(log);
  ASSERT_EQ(whole.drawn().size(), 3u);
  ASSERT_TRUE(whole.refused().has_value());
  EXPECT_TRUE(whole.image_not_loaded());
  for (std::size_t piece = 1; piece <= 17; ++piece) {
    SCOPED_TRACE(piece);
    RendererLogReading reading;
    for (std::size_t at = 0; at < log.size(); at += piece) reading.read(std::string_view(log).substr(at, piece));
    reading.end();
    EXPECT_EQ(reading.drawn(), whole.drawn());
    EXPECT_EQ(reading.refused(), whole.refused());
    EXPECT_TRUE(reading.image_not_loaded());
  }
}

// A primitive librsvg names again (each tile, each element the filter draws) is told once; beyond
// the first few, only counted.
TEST(RendererLogTest, EachDrawnPrimitiveIsToldOnceAndTheirNumberIsBounded) {
  std::string log;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      log += "(filter primitive feDiffuseLighting id=l" + std::to_string(i) +
             " returned an error: invalid light source count)\n";
    }
  }
  const RendererLogReading reading = read_whole(log);
  ASSERT_EQ(reading.drawn().size(), kLoggedPrimitivesTold);
  EXPECT_EQ(reading.drawn().back().id, "l" + std::to_string(kLoggedPrimitivesTold - 1));
  EXPECT_EQ(reading.drawn_untold(), 60 - kLoggedPrimitivesTold * 3);
  EXPECT_FALSE(reading.refused().has_value());
}

// The line a primitive reaches the program in holds any id and text, and reads back as it was.
TEST(RendererLogTest, APrimitivesLineReadsBackWhateverItHolds) {
  const LoggedPrimitive odd{"feImage", "a\tb\\c\nd\x01\x7f é", true, "Rendering error: x\ty", true};
  const std::string line = logged_primitive_line(odd);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line, "feImage\ta\\tb\\\\c\\nd\\x01\\x7F é\t1\tRendering error: x\\ty\t1\n");
  EXPECT_EQ(read_logged_primitive_line(std::string_view(line).substr(0, line.size() - 1)), odd);
  for (const char* bad : {"feImage\tid\t0\terror", "feImage\tid\t2\terror\t0", "feImage\ti\\d\t0\terror\t0",
                          "feImage\ti\\x4\t0\terror\t0", "feImage\tid\t0\terror\t0\textra"}) {
    EXPECT_FALSE(read_logged_primitive_line(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace palisor::exports
