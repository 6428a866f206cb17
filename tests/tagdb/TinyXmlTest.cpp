// The configuration relies on these readings of the XML library.
#include <gtest/gtest.h>
#include <tinyxml2.h>

namespace {

// Each test parses a small literal into its own document and pins down what the library returns
// for it. All three build the document with entity processing on and whitespace preserved, so the
// readings hold for that setup alone. The first covers integer attributes, the second attribute
// text, the third the walk between elements.
TEST(TinyXml, IntAttributeReadsDecimalAndHexWithDefaultZero) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse("<e a=\"0x1\" b=\"0X1f\" c=\" 0x10\" d=\"-3\" e=\"12abc\" f=\"abc\" g=\"\" h=\" 7\"/>"),
              tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* e = document.RootElement();
    EXPECT_EQ(e->IntAttribute("a", 0), 1);
    EXPECT_EQ(e->IntAttribute("b", 0), 31);
    EXPECT_EQ(e->IntAttribute("c", 0), 16);
    EXPECT_EQ(e->IntAttribute("d", 0), -3);
    // Digits are read up to the first other character, so "12abc" gives 12.
    EXPECT_EQ(e->IntAttribute("e", 0), 12);
    EXPECT_EQ(e->IntAttribute("f", 0), 0);
    EXPECT_EQ(e->IntAttribute("g", 0), 0);
    EXPECT_EQ(e->IntAttribute("h", 0), 7);
    EXPECT_EQ(e->IntAttribute("absent", 0), 0);
    // With a default of 0, IntAttribute cannot tell a missing attribute from "0"; the null pointer
    // here can.
    EXPECT_EQ(e->Attribute("absent"), nullptr);
}

TEST(TinyXml, KeepsWhitespaceAndDecodesEntities) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse("<e a=\"  x &amp; y  \"/>"), tinyxml2::XML_SUCCESS);
    EXPECT_STREQ(document.RootElement()->Attribute("a"), "  x & y  ");
}

TEST(TinyXml, NavigatesByElementName) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse("<!-- c --><Options><x/><Tag n=\"1\"/><y/><Tag n=\"2\"/></Options>"),
              tinyxml2::XML_SUCCESS);
    // The comment before the root and the x element are skipped by name.
    const tinyxml2::XMLElement* tag = document.FirstChildElement("Options")->FirstChildElement("Tag");
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag->Attribute("n"), "1");
    tag = tag->NextSiblingElement("Tag");
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag->Attribute("n"), "2");
    EXPECT_EQ(tag->NextSiblingElement("Tag"), nullptr);
}

}  // namespace
