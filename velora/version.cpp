// The package library exists before its first module. 
namespace velora { const char* version() { return "0.1.0"; } }
