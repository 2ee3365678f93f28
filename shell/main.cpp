// Entry point of the installer; start-up is built in its own change.
int main()
{
    return 0;
}
