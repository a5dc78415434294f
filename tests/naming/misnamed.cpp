// Breaks the naming rules of .clang-tidy three times (the naming ctest's
// fixture): a class not in CamelCase, a method not in lower_case and a
// private member without its trailing underscore.
class request_parser {
 public:
  int ParseLine(int length) { return buffer + length; }

 private:
  int buffer = 0;
};

int use() { return request_parser{}.ParseLine(1); }
