<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>panel</name>
    <message>
        <source>runs</source>
        <translation>em execução</translation>
    </message>
    <message>
        <source>enabled</source>
        <translation>pronta</translation>
    </message>
    <message>
        <source>blocked</source>
        <translation>bloqueada</translation>
    </message>
    <message>
        <source>idle</source>
        <translation>ociosa</translation>
    </message>
    <message>
        <source>waiting for the program</source>
        <translation>aguardando o programa</translation>
    </message>
    <message>
        <source>Default (Space)</source>
        <translation>Padrão (Espaço)</translation>
    </message>
    <message>
        <source>Run free (r)</source>
        <translation>Rodar solto (r)</translation>
    </message>
    <message>
        <source>Next choice (c)</source>
        <translation>Próxima escolha (c)</translation>
    </message>
    <message>
        <source>Next snapshot (s)</source>
        <translation>Próximo retrato (s)</translation>
    </message>
    <message>
        <source>Undo (u)</source>
        <translation>Desfazer (u)</translation>
    </message>
    <message>
        <source>Threads</source>
        <translation>Threads</translation>
    </message>
    <message>
        <source>Who goes next</source>
        <translation>Quem roda agora</translation>
    </message>
    <message>
        <source>The shared record: each member&apos;s value, in the colour of the writer whose id it is</source>
        <translation>O registro compartilhado: o valor de cada campo, na cor da thread cujo id ele guarda</translation>
    </message>
    <message>
        <source>%1: be the scheduler</source>
        <translation>%1: você é o escalonador</translation>
    </message>
    <message>
        <source>Step %1 at %2 ms</source>
        <translation>Passo %1, aos %2 ms</translation>
    </message>
    <message>
        <source>Running to the first decision</source>
        <translation>Rodando até a primeira decisão</translation>
    </message>
    <message>
        <source>   (default: Space)</source>
        <translation>   (padrão: Espaço)</translation>
    </message>
    <message>
        <source>no thread&apos;s id</source>
        <translation>id de nenhuma thread</translation>
    </message>
    <message>
        <source>not known yet: the record is the data that more than one thread writes</source>
        <translation>ainda não se sabe: o registro é o dado que mais de uma thread escreve</translation>
    </message>
    <message>
        <source> %1&apos;s id </source>
        <translation> id de %1 </translation>
    </message>
    <message>
        <source> no thread&apos;s id </source>
        <translation> id de nenhuma thread </translation>
    </message>
    <message>
        <source>the program has ended</source>
        <translation>o programa terminou</translation>
    </message>
    <message>
        <source>Your turn: 1 to %1 picks a thread, Space the default, c to the next choice, s to the next snapshot, r runs free, u undoes</source>
        <translation>Sua vez: de 1 a %1 escolhe uma thread, Espaço fica com a padrão, c vai até a próxima escolha, s até o próximo retrato, r roda solto, u desfaz</translation>
    </message>
    <message>
        <source>The run has ended</source>
        <translation>A execução terminou</translation>
    </message>
    <message>
        <source>running until the next choice; presses for the program go to its dialog, not to this panel</source>
        <translation>rodando até a próxima escolha; os cliques para o programa vão para o diálogo dele, não para este painel</translation>
    </message>
</context>
</TS>
